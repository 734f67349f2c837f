/*
 * Exercises request routing in-process, with no socket. Stub handlers echo their own name and
 * captures, so one answer shows both which pattern won and what it captured; an app is built over
 * a small table of such stubs and requests are run through it. Registration rules are tested on a
 * bare router, where a bad route must throw. The real route table is compared row by row with a
 * hand-written list, once for a default state and once with an auth server address set. That
 * comparison includes order, so a route added or moved in the table needs the same change in the
 * list.
 */
#include <gtest/gtest.h>

#include "api/app.hpp"
#include "api/layers.hpp"
#include "support/api_fixtures.hpp"

using namespace kel_ctrl;
using namespace kel_ctrl::api;
using kel_ctrl::testing::run_request;

namespace {

// A handler that answers its own name and the captures it received.
Handler named(std::string name) {
  // The name lives in the closure and not in the coroutine frame, so the stored handler has to
  // outlive the awaitable it returned.
  return [name](ApiState, Request& req) -> boost::asio::awaitable<HttpResponse> {
    // Starts as an empty object and not as null, so a route without captures compares equal to the
    // `object()` rows of the case table.
    nlohmann::json captures = nlohmann::json::object();
    for (auto& [k, v] : req.params) captures[k] = v;
    co_return json_response(200, {{"handler", name}, {"params", captures}});
  };
}

// Patterns that compete with each other in the API's own table.
std::vector<Route> competing_routes() {
  // Literals sit beside captures at the same depth, as with `/sandboxes/inactive` and
  // `/sandboxes/:id`, and some paths exist for one method while a wider pattern covers another.
  // Those overlaps are what the cases probe.
  return {
      {Method::Get, "/health", named("health"), Group::Public},
      {Method::Get, "/sandboxes", named("list"), Group::Public},
      {Method::Post, "/sandboxes", named("create"), Group::Public},
      {Method::Post, "/sandboxes/from-archive", named("from_archive"), Group::Public},
      {Method::Get, "/sandboxes/inactive", named("inactive"), Group::Public},
      {Method::Get, "/sandboxes/:id", named("get"), Group::Public},
      {Method::Patch, "/sandboxes/:id", named("update"), Group::Public},
      {Method::Get, "/sandboxes/:id/mounts", named("list_mounts"), Group::Public},
      {Method::Post, "/sandboxes/:id/mounts", named("add_mount"), Group::Public},
      {Method::Delete, "/sandboxes/:id/mounts/*mount_path", named("remove_mount"), Group::Public},
      {Method::Post, "/sandboxes/:id/files/upload", named("upload_json"), Group::Public},
      {Method::Get, "/sandboxes/:id/files/*file_path", named("download"), Group::Public},
      {Method::Any, "/api/auth/*path", named("auth"), Group::Public},
  };
}

}  // namespace

TEST(Router, MatchesLiteralsBeforeCapturesAndAnswers404And405) {
  // An empty state is enough because the stub handlers ignore the state they are given.
  auto app = create_app(ApiState{}, competing_routes());
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* handler;  // nullptr: no handler reached
    nlohmann::json params;
    // Expected Allow value; nullptr where none may be sent.
    const char* allow;
  };
  const Case cases[] = {
      {"GET", "/sandboxes/inactive", 200, "inactive", nlohmann::json::object(), nullptr},
      {"POST", "/sandboxes/from-archive", 200, "from_archive", nlohmann::json::object(), nullptr},
      {"GET", "/sandboxes/sb-1", 200, "get", {{"id", "sb-1"}}, nullptr},
      {"PATCH", "/sandboxes/sb%201?x=1", 200, "update", {{"id", "sb 1"}}, nullptr},
      {"GET", "/sandboxes/sb-1/files/upload", 405, nullptr, nullptr, "POST"},
      {"GET", "/sandboxes/sb-1/files/a/b.txt", 200, "download", {{"id", "sb-1"}, {"file_path", "a/b.txt"}}, nullptr},
      {"DELETE", "/sandboxes/sb-1/mounts", 405, nullptr, nullptr, "GET,HEAD,POST"},
      {"DELETE", "/sandboxes/sb-1/mounts/data/x", 200, "remove_mount", {{"id", "sb-1"}, {"mount_path", "data/x"}}, nullptr},
      {"PUT", "/api/auth/login", 200, "auth", {{"path", "login"}}, nullptr},
      {"BREW", "/api/auth/a/b", 200, "auth", {{"path", "a/b"}}, nullptr},
      {"GET", "/api/auth/", 404, nullptr, nullptr, nullptr},
      {"GET", "/health/", 404, nullptr, nullptr, nullptr},
      {"GET", "/nowhere", 404, nullptr, nullptr, nullptr},
      {"GET", "/sandboxes//mounts", 404, nullptr, nullptr, nullptr},
      {"DELETE", "/sandboxes", 405, nullptr, nullptr, "GET,HEAD,POST"},
  };
  for (const auto& c : cases) {
    // Names the failing row by method and target, since the checks below are shared by the whole
    // table.
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto resp = run_request(*app, Request::make(c.method, c.target));
    EXPECT_EQ(resp.status, c.status);
    if (c.handler) {
      // Parsing throws when the body is not JSON, so a refusal in place of an expected handler
      // ends the test here after the status mismatch is recorded.
      auto body = nlohmann::json::parse(resp.body);
      EXPECT_EQ(body["handler"], c.handler);
      EXPECT_EQ(body["params"], c.params);
    } else {
      // Both the 404 and the 405 rows must come back with an empty body.
      EXPECT_EQ(resp.body, "");
    }
    // The lookup gives a null pointer for an absent header. Both sides turn null into an empty
    // string, so one comparison serves rows with and without Allow.
    const std::string* allow = resp.header("allow");
    EXPECT_EQ(allow ? *allow : std::string(), c.allow ? c.allow : "");
  }
}

TEST(Router, HeadIsServedByGetWithoutBody) {
  auto app = create_app(ApiState{}, competing_routes());
  // The GET answer supplies the expected length, so the check holds whatever the stub writes.
  auto get = run_request(*app, Request::make("GET", "/health"));
  auto head = run_request(*app, Request::make("HEAD", "/health"));
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  // This must stop the test on failure because the next line dereferences the pointer.
  ASSERT_NE(head.header("content-length"), nullptr);
  EXPECT_EQ(*head.header("content-length"), std::to_string(get.body.size()));
}

TEST(Router, ConflictingRegistrationsStopConstruction) {
  Router r;
  // No group is named here, so the pattern gets the default one; the later lines collide with this
  // entry on purpose.
  r.add({Method::Get, "/a/:id", named("a")});
  // The same method and pattern twice is refused; the second handler does not replace the first.
  EXPECT_THROW(r.add({Method::Get, "/a/:id", named("again")}), std::logic_error);
  // A pattern belongs to one group across its methods: POST would be new here, but Public differs
  // from the group the GET was given.
  EXPECT_THROW(r.add({Method::Post, "/a/:id", named("public"), Group::Public}), std::logic_error);
  // A tail capture takes the rest of the path, so nothing may follow it.
  EXPECT_THROW(r.add({Method::Get, "/b/*rest/more", named("b")}), std::logic_error);
  // A second method on a known pattern is fine within the same group. It also shows that the POST
  // refused above left no entry behind, or this would count as a duplicate.
  EXPECT_NO_THROW(r.add({Method::Post, "/a/:id", named("post")}));
}

TEST(RouteTable, HoldsEveryRouteInItsGroup) {
  // The comparable part of a route; the handler is left out because there is no useful equality
  // for it.
  struct Row {
    Method method;
    std::string path;
    Group group;
    std::size_t limit;
    bool operator==(const Row&) const = default;
  };
  auto rows_of = [](const ApiState& state) {
    std::vector<Row> rows;
    // The path is copied into a string, so the rows do not depend on the table that was built for
    // this loop.
    for (const auto& r : route_table(state)) rows.push_back({r.method, std::string(r.path), r.group, r.body_limit});
    return rows;
  };
  // The list starts with the public routes, and the protected ones are appended below in the order
  // the table must have.
  std::vector<Row> always = {
      {Method::Get, "/health", Group::Public, kDefaultBodyLimit},
      {Method::Get, "/capabilities", Group::Public, kDefaultBodyLimit},
      {Method::Get, "/l/:micro_id/:slug", Group::Public, kDefaultBodyLimit},
      {Method::Get, "/l/:micro_id/:slug/*path", Group::Public, kDefaultBodyLimit},
      {Method::Post, "/l/:micro_id/:slug/*path", Group::Public, kDefaultBodyLimit},
  };
  // Holds method and path alone; the loop below adds the group and the body limit.
  const std::pair<Method, const char*> protected_routes[] = {
      {Method::Get, "/sandboxes"},
      {Method::Post, "/sandboxes"},
      {Method::Get, "/sandboxes/inactive"},
      {Method::Post, "/sandboxes/reconcile-hosts"},
      {Method::Get, "/sandboxes/:id"},
      {Method::Patch, "/sandboxes/:id"},
      {Method::Delete, "/sandboxes/:id"},
      {Method::Get, "/sandboxes/:id/internal-url"},
      {Method::Post, "/sandboxes/:id/stop"},
      {Method::Post, "/sandboxes/:id/start"},
      {Method::Post, "/sandboxes/:id/restart"},
      {Method::Post, "/sandboxes/:id/resize"},
      {Method::Post, "/sandboxes/:id/checkpoint"},
      {Method::Post, "/sandboxes/:id/restore"},
      {Method::Post, "/sandboxes/:id/kill"},
      {Method::Post, "/sandboxes/:id/force-stop"},
      {Method::Post, "/sandboxes/:id/execute"},
      {Method::Post, "/sandboxes/:id/backup"},
      {Method::Get, "/sandboxes/:id/files"},
      {Method::Post, "/sandboxes/:id/files"},
      {Method::Post, "/sandboxes/:id/files/upload"},
      {Method::Get, "/sandboxes/:id/files/*file_path"},
      {Method::Delete, "/sandboxes/:id/files/*file_path"},
      {Method::Get, "/sandboxes/:id/logs"},
      {Method::Get, "/sandboxes/:id/macos-bootstrap"},
      {Method::Get, "/sandboxes/:id/macos-status"},
      {Method::Get, "/sandboxes/:id/shell-stream"},
      {Method::Get, "/deployed-sandboxes/:id/shell-stream"},
      {Method::Post, "/sandboxes/:id/shell-session"},
      {Method::Post, "/sandboxes/:id/display-session"},
      {Method::Get, "/sandboxes/:id/mounts"},
      {Method::Post, "/sandboxes/:id/mounts"},
      {Method::Delete, "/sandboxes/:id/mounts/*mount_path"},
      {Method::Post, "/sandboxes/from-archive"},
      {Method::Post, "/sandboxes/:id/replace-mount"},
      {Method::Post, "/sandboxes/:id/export-rootfs-tar"},
      {Method::Post, "/sandboxes/:id/snapshot-image"},
      {Method::Post, "/archives/local"},
      {Method::Post, "/host/tovvm/upgrade"},
      {Method::Post, "/images/prewarm"},
      {Method::Get, "/images/prewarm/status"},
      {Method::Post, "/sandbox-deploy"},
      {Method::Get, "/deployed-sandboxes"},
      {Method::Get, "/deployed-sandboxes/:id"},
      {Method::Delete, "/deployed-sandboxes/:id"},
      {Method::Post, "/sandbox/:id/exec"},
      {Method::Post, "/sandbox/:id/stop"},
      {Method::Post, "/sandbox/:id/start"},
      {Method::Post, "/sandbox/:id/read-file"},
      {Method::Post, "/sandbox/:id/write-file"},
      {Method::Get, "/sandboxes/:id/proxy"},
      {Method::Post, "/sandboxes/:id/proxy"},
      {Method::Delete, "/sandboxes/:id/proxy"},
      {Method::Post, "/sandboxes/:id/expose"},
      {Method::Post, "/sandboxes/:id/unexpose"},
      {Method::Post, "/sandboxes/:id/links"},
      {Method::Post, "/service-routes"},
      {Method::Post, "/networks/reconcile-membership"},
      {Method::Post, "/host/stage-eu1/ingress/apply"},
      {Method::Get, "/sqlite"},
      {Method::Post, "/sqlite"},
      {Method::Get, "/sqlite/:id"},
      {Method::Delete, "/sqlite/:id"},
      {Method::Post, "/sqlite/:id/exec"},
      {Method::Post, "/sqlite/:id/snapshot"},
      {Method::Post, "/sqlite/:id/restore"},
  };
  for (auto [m, p] : protected_routes) {
    // Two routes take large uploads.
    const std::string_view path = p;
    // Comparing through the string_view matches the text, where comparing the raw `const char*`
    // would compare addresses. `/archives/local` gets the archive limit, `/host/tovvm/upgrade` the
    // upgrade limit, and `/sandboxes` falls through to the default.
    const std::size_t limit = path == "/archives/local"       ? kArchiveBodyLimit
                              : path == "/host/tovvm/upgrade" ? kUpgradeBodyLimit
                                                              : kDefaultBodyLimit;
    always.push_back({m, p, Group::Protected, limit});
  }
  // Without an auth server address the table must contain no auth rows at all.
  EXPECT_EQ(rows_of(ApiState{}), always);

  ApiState with_auth;
  // Setting the address is what brings in the auth routes; no request is sent to it in this test.
  with_auth.auth_server_url = "http://127.0.0.1:9";
  std::vector<Row> expected;
  // Each prefix needs two rows because the tail pattern does not match the bare path. These six
  // rows come ahead of all the others.
  for (auto p : {"/api/auth", "/api/auth/*path", "/api/api-keys", "/api/api-keys/*path", "/api/users/features",
                 "/api/users/features/*path"})
    expected.push_back({Method::Any, p, Group::Public, kDefaultBodyLimit});
  expected.insert(expected.end(), always.begin(), always.end());
  EXPECT_EQ(rows_of(with_auth), expected);
  // The table builds: no path has two handlers for one method.
  EXPECT_NO_THROW(create_app(with_auth));
}
