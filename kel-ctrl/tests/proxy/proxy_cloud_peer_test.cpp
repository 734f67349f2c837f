// What reaches the cloud stand-in (dev-cloud): proxy-endpoint records with their retries and
// time-outs, the records the port-proxy routes start, and the on-demand reconciliation of
// network members over real sandbox_exec sandboxes.
#include <chrono>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/proxy_routes_fixture.hpp"
#include "daemon/daemon_fixtures.hpp"
#include "logging.hpp"
#include "proxy/cloud_records.hpp"
#include "proxy/lookups.hpp"
#include "support/run_awaitable.hpp"

namespace kel_ctrl::test {
namespace {

using daemon_test::DevCloud;
using std::chrono::milliseconds;

// Bounds how long a failing creation can take: three attempts of at most 500 ms each, plus pauses
// that add up to 60 ms, come to about 1.6 s.
proxy::CloudRecordTimings fast() {
  proxy::CloudRecordTimings t;
  t.pauses = {milliseconds(10), milliseconds(20), milliseconds(30)};
  t.timeout = milliseconds(500);
  return t;
}

// Supplies the fields that the expected bodies below are built from. The record has no id of its
// own here: "sb-1a2b3c4d-8080" in those bodies is the sandbox id joined to the port. An absent
// account is sent as JSON null, not left out.
proxy::ProxyEndpointRecord record(std::optional<std::string> account = std::nullopt) {
  return {.sandbox_id = "sb-1a2b3c4d",
          .subdomain = "abc123",
          .port = 8080,
          .is_public = true,
          .backend_server_id = "b1",
          .account_id = std::move(account)};
}

// Runs one creation with its retries to the end on a private io_context, so callers can count
// requests and log lines right after it returns, without polling.
void create(const proxy::CloudRecordTarget& target, proxy::CloudRecordTimings timings = fast(),
            proxy::ProxyEndpointRecord r = record()) {
  boost::asio::io_context io;
  // The lambda captures nothing and takes its inputs by value, because a coroutine copies
  // parameters into its frame, whereas captures would stay in the closure, a temporary that can be
  // gone before the coroutine finishes.
  run_awaitable(io, [](proxy::ProxyEndpointRecord r, proxy::CloudRecordTarget t,
                       proxy::CloudRecordTimings timings) -> boost::asio::awaitable<int> {
    co_await proxy::create_proxy_endpoint(std::move(r), std::move(t), timings);
    co_return 0;
  }(std::move(r), target, timings));
}

// The subdomain is fixed to the one that record() uses by default, so the DELETE paths checked
// below end in abc123.
void remove(const proxy::CloudRecordTarget& target) {
  boost::asio::io_context io;
  run_awaitable(io, [](proxy::CloudRecordTarget t) -> boost::asio::awaitable<int> {
    co_await proxy::delete_proxy_endpoint("abc123", std::move(t), fast());
    co_return 0;
  }(target));
}

TEST(CloudRecords, BodyUrlAndCredentialByTheTable) {
  DevCloud cloud({"--log-authorization"});
  // Must exist before the first creation, since the checks that no warning or credential was
  // logged cover what is captured from here on.
  logging::LogCapture logs;
  // Both credentials are given here, and the internal key wins: it selects the /internal path and
  // replaces the caller's header. The next call has no key, so it takes the plain path and
  // forwards the caller's header unchanged.
  create({.cloud_url = cloud.url(), .internal_key = "ik-1", .caller_authorization = "Bearer caller"});
  create({.cloud_url = cloud.url(), .internal_key = std::nullopt, .caller_authorization = "Bearer caller"}, fast(),
         [] { auto r = record("acc-1"); r.subdomain = "def456"; r.is_public = false; return r; }());
  auto internal = cloud.requests_to("POST", "/internal/kel-ctrl/proxy-endpoints");
  ASSERT_EQ(internal.size(), 1u);
  // Compared as text, so the alphabetical key order and the lack of spaces are part of what is
  // checked.
  EXPECT_EQ(internal[0]["body"],
            R"({"account_id":null,"backend_server_id":"b1","id":"sb-1a2b3c4d-8080","is_public":true,"port":8080,)"
            R"("sandbox_id":"sb-1a2b3c4d","subdomain":"abc123"})");
  EXPECT_EQ(internal[0]["headers"]["Authorization"], "Bearer ik-1");
  EXPECT_EQ(internal[0]["headers"]["Content-Type"], "application/json");
  auto plain = cloud.requests_to("POST", "/proxy-endpoints");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0]["body"],
            R"({"account_id":"acc-1","backend_server_id":"b1","id":"sb-1a2b3c4d-8080","is_public":false,"port":8080,)"
            R"("sandbox_id":"sb-1a2b3c4d","subdomain":"def456"})");
  EXPECT_EQ(plain[0]["headers"]["Authorization"], "Bearer caller");
  // A record the cloud already holds (409) counts as done.
  create({.cloud_url = cloud.url(), .internal_key = "ik-1", .caller_authorization = std::nullopt});
  // One request comes from the first creation and one from the repeat; a retry after the 409 would
  // raise the count above two.
  EXPECT_EQ(cloud.requests_to("POST", "/internal/kel-ctrl/proxy-endpoints").size(), 2u);
  EXPECT_EQ(logs.count(spdlog::level::warn, "Cloud sync"), 0u) << logs.text();
  EXPECT_FALSE(logs.contains("ik-1"));
  EXPECT_FALSE(logs.contains("Bearer caller"));

  // Removal by subdomain; its answer, 404 included, is never logged.
  remove({.cloud_url = cloud.url(), .internal_key = "ik-1", .caller_authorization = std::nullopt});
  // The base URL and the path are joined as they are, so a trailing slash yields
  // "//proxy-endpoints/abc123". With neither a key nor a caller header, the removal is still sent.
  remove({.cloud_url = cloud.url() + "/", .internal_key = std::nullopt, .caller_authorization = std::nullopt});
  EXPECT_EQ(cloud.requests_to("DELETE", "/internal/kel-ctrl/proxy-endpoints/abc123").size(), 1u);
  std::size_t doubled = 0;
  // Each comparison adds 0 or 1, so the sum is the number of DELETE requests with exactly this
  // doubled-slash target.
  for (const auto& r : cloud.requests()) doubled += r["method"] == "DELETE" && r["target"] == "//proxy-endpoints/abc123";
  EXPECT_EQ(doubled, 1u);
  EXPECT_EQ(logs.count(spdlog::level::warn), 0u) << logs.text();
}

TEST(CloudRecords, RetriesThenGivesUp) {
  struct Case {
    std::string fail;
    std::size_t requests, warnings, errors;
  };
  // "500x1" fails one request, so the second succeeds: 2 requests, 1 warning, no error. "503" has
  // no count and fails each attempt: 3 requests, 3 warnings, then 1 error for giving up.
  for (const auto& c : std::vector<Case>{{"POST /internal/kel-ctrl/proxy-endpoints 500x1", 2, 1, 0},
                                         {"POST /internal/kel-ctrl/proxy-endpoints 503", 3, 3, 1}}) {
    DevCloud cloud({"--fail", c.fail});
    logging::LogCapture logs;
    create({.cloud_url = cloud.url(), .internal_key = "ik", .caller_authorization = std::nullopt});
    EXPECT_EQ(cloud.requests_to("POST", "/internal/kel-ctrl/proxy-endpoints").size(), c.requests) << c.fail;
    EXPECT_EQ(logs.count(spdlog::level::warn, "Cloud sync attempt"), c.warnings) << logs.text();
    EXPECT_EQ(logs.count(spdlog::level::err, "Cloud sync: failed to create proxy endpoint after 3 attempts"),
              c.errors)
        << logs.text();
    if (c.warnings == 1) EXPECT_TRUE(logs.contains("Cloud sync attempt 1/3: HTTP 500 Internal Server Error"));
    // The last attempt gets its own warning in addition to the final error, which is why three
    // attempts give three warnings and not two.
    if (c.warnings == 3) EXPECT_TRUE(logs.contains("Cloud sync attempt 3/3: HTTP 503 Service Unavailable"));
  }
}

TEST(CloudRecords, HangingCloudEndsAtTheTimeOut) {
  DevCloud cloud({"--hang", "POST /internal/kel-ctrl/proxy-endpoints"});
  logging::LogCapture logs;
  auto started = std::chrono::steady_clock::now();
  create({.cloud_url = cloud.url(), .internal_key = "ik", .caller_authorization = std::nullopt});
  // Three time-outs of 500 ms plus the pauses need under 2 s. The 20 s limit leaves room for a
  // slow machine, yet would still catch a creation that ignored the shortened time-out and waited
  // 30 s per attempt.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(logs.count(spdlog::level::warn, "Cloud sync attempt"), 3u) << logs.text();
  EXPECT_EQ(logs.count(spdlog::level::err, "after 3 attempts"), 1u);

  // A removal whose connection is refused: one warning.
  logging::LogCapture removal;
  // The test takes a port number but opens no listener on it, so the connection below is refused
  // at once and does not have to time out.
  auto dead = proxy::allocate_host_port();
  ASSERT_TRUE(dead);
  remove({.cloud_url = "http://127.0.0.1:" + std::to_string(*dead), .internal_key = std::nullopt,
          .caller_authorization = std::nullopt});
  // Exactly one warning means that a removal is tried once; it does not share the three attempts
  // of a creation.
  EXPECT_EQ(removal.count(spdlog::level::warn, "Cloud sync: failed to delete proxy endpoint: "), 1u)
      << removal.text();
}

// The routes start the records: creation only with a back-end-server id, removal always.
TEST_F(ProxyRoutes, RoutesStartCloudRecords) {
  // A fatal assertion inside a helper returns from that helper alone; this wrapper also stops the
  // test, which cannot go on without the sandbox.
  ASSERT_NO_FATAL_FAILURE(make_sandbox(kOther, std::nullopt));
  DevCloud cloud({"--log-authorization"});
  auto state = base_state();
  state.cloud_url = cloud.url();
  state.backend_server_id = "b1";
  state.cloud_record_timings = std::make_shared<const proxy::CloudRecordTimings>(fast());
  const std::string base = std::string("/sandboxes/") + kOther + "/proxy";
  // Declared outside the block because the subdomain is still needed for the checks after the
  // server is gone.
  std::string sub;
  {
    testing::ApiTestServer server(state);
    http::Headers headers = kJson;
    headers.emplace_back("Authorization", "Bearer from-caller");
    auto made_proxy = server.send("POST", base, headers, R"({"port":8080})");
    ASSERT_EQ(made_proxy.status, 201u) << made_proxy.body;
    sub = body_of(made_proxy)["subdomain"];
    EXPECT_EQ(server.send("DELETE", base + "?subdomain=" + sub, headers).status, 204u);
  }
  // The route's answer does not show that its record has arrived, so this polls for up to 100 × 50
  // ms = 5 s. On running out it returns an empty list, and the size check that follows fails
  // instead of hanging.
  auto wait_for = [&](const std::string& method, const std::string& path) {
    for (int i = 0; i < 100 && cloud.requests_to(method, path).empty(); ++i)
      std::this_thread::sleep_for(milliseconds(50));
    return cloud.requests_to(method, path);
  };
  auto posted = wait_for("POST", "/proxy-endpoints");
  ASSERT_EQ(posted.size(), 1u);
  // Parsed before comparing, so key order does not matter here, unlike in the text comparisons
  // above.
  EXPECT_EQ(json::parse(posted[0]["body"].get<std::string>()),
            json({{"account_id", nullptr}, {"backend_server_id", "b1"}, {"id", std::string(kOther) + "-8080"},
                  {"is_public", true}, {"port", 8080}, {"sandbox_id", kOther}, {"subdomain", sub}}));
  EXPECT_EQ(posted[0]["headers"]["Authorization"], "Bearer from-caller");
  EXPECT_EQ(wait_for("DELETE", "/proxy-endpoints/" + sub).size(), 1u);

  // Without a back-end-server id only the removal goes out.
  state.backend_server_id.reset();
  // With a key set, the removal moves to the /internal path and carries the key, although the
  // server is otherwise configured as before.
  state.internal_api_key = "ik-2";
  testing::ApiTestServer server(state);
  auto again = server.send("POST", base, kJson, R"({"port":8081})");
  ASSERT_EQ(again.status, 201u);
  const std::string sub2 = body_of(again)["subdomain"];
  EXPECT_EQ(server.send("DELETE", base + "?subdomain=" + sub2).status, 204u);
  auto removed = wait_for("DELETE", "/internal/kel-ctrl/proxy-endpoints/" + sub2);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0]["headers"]["Authorization"], "Bearer ik-2");
  // Checked after the later removal has arrived, which gives a creation wrongly started by the
  // earlier POST time to show up.
  EXPECT_TRUE(cloud.requests_to("POST", "/internal/kel-ctrl/proxy-endpoints").empty());
}

TEST_F(ProxyRoutes, ReconcileExposesLocalNetworkMembers) {
  ASSERT_NO_FATAL_FAILURE(make_sandbox(kOther, std::nullopt));
  // The same sandbox is a member of both networks. The lists hold 2 + 3 = 5 entries, matching
  // members_seen below, yet the sandbox is reported as newly exposed once.
  DevCloud cloud({"--network", std::string("n1=local:") + kOther + ",remote:x", "--network",
                  std::string("n2=local:") + kOther + ",local:sb-elsewhere,LOCAL:y", "--reject-token", "stale"});
  auto state = base_state();
  {
    testing::ApiTestServer server(state);
    auto r = server.send("POST", "/networks/reconcile-membership");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(body_of(r).value("error", ""),
              "Invalid request: TOVU_CLOUD_URL is not configured on this daemon \u2014 cannot reach the cloud to list "
              "network members");
  }
  // The cloud URL is now set but there is still no user token, so the request passes the first
  // check and stops at the second. The two slashes prepare the path checks further down.
  state.cloud_url = cloud.url() + "//";
  {
    testing::ApiTestServer server(state);
    auto r = server.send("POST", "/networks/reconcile-membership");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(body_of(r).value("error", ""),
              "Invalid request: On-demand reconciliation is unavailable in this mode (no daemon-supervised JWT). "
              "Restart this daemon under tovvmd.");
  }
  // The test keeps its own pointer to the token, so a later set() changes the credential of the
  // running server without building a new one.
  auto token = std::make_shared<api::SharedUserToken>("user-jwt");
  state = std::move(state).with_cloud_bearer(token);
  testing::ApiTestServer server(state);
  auto first = server.send("POST", "/networks/reconcile-membership");
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.body, fmt::format(R"({{"members_seen":5,"local_members_seen":2,"already_exposed":0,)"
                                    R"("newly_exposed":["{}"],"failures":[]}})",
                                    kOther));
  // Repeating the call changes nothing: the sandbox moves from newly_exposed to already_exposed.
  auto second = body_of(server.send("POST", "/networks/reconcile-membership"));
  EXPECT_EQ(second["already_exposed"], 1);
  EXPECT_EQ(second["newly_exposed"], json::array());
  // Asks the manager itself, to prove that the exposure was stored and not just reported in the
  // answer.
  auto info = on_io(manager->get_sandbox(kOther));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->remotely_accessible);
  // The trailing slashes were dropped from every request.
  EXPECT_EQ(cloud.requests_to("GET", "/networks").size(), 2u);
  // Two requests match the two successful runs; the two calls refused with 400 did not reach the
  // cloud's lists.
  EXPECT_EQ(cloud.requests_to("GET", "/networks/n2/members").size(), 2u);

  token->set("stale");
  auto refused = server.send("POST", "/networks/reconcile-membership");
  EXPECT_EQ(refused.status, 500u);
  EXPECT_NE(body_of(refused).value("error", "").find("network request failed (401 Unauthorized)"), std::string::npos)
      << refused.body;

  auto stub = server.send("POST", "/host/stage-eu1/ingress/apply", kJson,
                          R"({"environment":"e","publicHost":"h","mode":"m","renderedConfigArchiveBase64":""})");
  EXPECT_EQ(stub.status, 400u);
  EXPECT_EQ(body_of(stub).value("error", ""), "Invalid request: stage-eu1 ingress apply is supported only on Linux hosts");
  // A body that lacks fields gets 422, while the complete one above gets as far as the platform
  // refusal with 400.
  EXPECT_EQ(server.send("POST", "/host/stage-eu1/ingress/apply", kJson, R"({"environment":"e"})").status, 422u);
}

}  // namespace
}  // namespace kel_ctrl::test
