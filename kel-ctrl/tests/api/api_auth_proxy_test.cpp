/*
 * Checks that requests under the auth, users and api-keys paths are relayed to a separate auth
 * server and its answers handed back. A loopback server plays that part with canned replies and
 * records what reaches it, so the tests can compare both ends. The first test goes through a real
 * API server; the second mostly runs requests directly on the app and shows that refused ones are
 * not forwarded.
 */
#include <gtest/gtest.h>

#include "api/app.hpp"
#include "support/api_fixtures.hpp"

using namespace kel_ctrl;
using namespace kel_ctrl::api;
using kel_ctrl::testing::ApiTestServer;
using kel_ctrl::testing::header_or_empty;
using kel_ctrl::testing::CannedReply;
using kel_ctrl::testing::LoopbackHttpServer;
using kel_ctrl::testing::RecordedRequest;

namespace {

// Login gives a redirect with two cookies, other targets a 401, so relayed statuses can be told
// from the proxy's own.
CannedReply auth_answer(const RecordedRequest& r) {
  if (r.target == "/api/auth/login")
    return {302, {{"Location", "/next"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}, ""};
  return {401, {{"Content-Type", "application/json"}}, R"({"error":"nope"})"};
}

}  // namespace

TEST(AuthPassThrough, ForwardsMethodPathQueryHeadersAndBody) {
  LoopbackHttpServer auth(auth_answer);
  ApiState state;
  state.jwt_secret = "s";
  // The extra slash must not be doubled when the path is joined on; the recorded targets below
  // start with one.
  state.auth_server_url = auth.url() + "/";
  ApiTestServer server(state);

  auto login = server.send("POST", "/api/auth/login", {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}},
                           R"({"user":"u"})");
  EXPECT_EQ(login.status, 302u);
  EXPECT_EQ(header_or_empty(login, "location"), "/next");
  int cookies = 0;
  // Repeated headers must stay separate, so the cookies are counted rather than looked up by name.
  for (const auto& [k, v] : login.headers) cookies += k == "set-cookie";
  EXPECT_EQ(cookies, 2);

  auto features = server.send("GET", "/api/users/features?x=1");
  EXPECT_EQ(features.status, 401u);  // the auth server's own status and body
  EXPECT_EQ(nlohmann::json::parse(features.body)["error"], "nope");
  server.send("PUT", "/api/api-keys");

  // The sends run one after another, so the records are in the same order.
  auto seen = auth.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/auth/login");
  EXPECT_EQ(seen[0].body, R"({"user":"u"})");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer t");
  EXPECT_EQ(seen[1].target, "/api/users/features?x=1");
  EXPECT_EQ(seen[2].method, "PUT");
  EXPECT_EQ(seen[2].target, "/api/api-keys");
}

TEST(AuthPassThrough, RefusesEscapesOversizedBodiesAndUnreachableServers) {
  LoopbackHttpServer auth(auth_answer);
  ApiState state;
  state.auth_server_url = auth.url();
  auto app = create_app(state);
  struct Case {
    const char* target;
    std::string body;
    unsigned status;
    std::string answer;
  };
  const Case cases[] = {
      {"/api/auth/../internal/x", "", 400, R"({"error":"Invalid request: Invalid path"})"},
      {"/api/auth/%2e%2e/internal/x", "", 400, R"({"error":"Invalid request: Invalid path"})"},
      {"/api/auth/..%2Finternal", "", 400, R"({"error":"Invalid request: Invalid path"})"},
      {"/api/auth/./login", "", 400, R"({"error":"Invalid request: Invalid path"})"},
      {"/api/auth/login", std::string(kDefaultBodyLimit + 1, 'x'), 413,
       "Failed to buffer the request body: length limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = kel_ctrl::testing::run_request(*app, Request::make("POST", c.target, {{"x-request-id", "t"}}, c.body));
    EXPECT_EQ(r.status, c.status);
    std::string want = c.answer;
    // Puts the trace id before the closing brace, giving `{"error":"...","trace_id":"t"}`. The 413
    // text is not JSON and stays as it is.
    if (c.status == 400) want.insert(want.size() - 1, R"(,"trace_id":"t")");
    EXPECT_EQ(r.body, want);
  }
  EXPECT_TRUE(auth.requests().empty());

  ApiState down;
  // Nothing is expected to listen on port 1, so connecting fails and the proxy answers with its
  // own 400.
  down.auth_server_url = "http://127.0.0.1:1";
  auto r = kel_ctrl::testing::run_request(*create_app(down), Request::make("GET", "/api/auth"));
  EXPECT_EQ(r.status, 400u);
  EXPECT_TRUE(nlohmann::json::parse(r.body)["error"].get<std::string>().starts_with("Invalid request: Auth proxy error: "));

  // Without an auth server the routes do not exist.
  EXPECT_EQ(kel_ctrl::testing::run_request(*create_app(ApiState{}), Request::make("GET", "/api/auth/login")).status, 404u);
}
