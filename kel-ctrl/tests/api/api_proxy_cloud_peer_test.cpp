// The cloud requests of the API's routes, to the cloud stand-in (dev-cloud): the records the
// port-proxy routes start, and the on-demand reconciliation of network members over real
// sandbox_exec sandboxes.
#include <chrono>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/proxy_routes_fixture.hpp"
#include "daemon/daemon_fixtures.hpp"
#include "proxy/cloud_records.hpp"
#include "proxy/fast_cloud_records.hpp"

namespace kel_ctrl::test {
namespace {

using daemon_test::DevCloud;
using std::chrono::milliseconds;

// The routes start the records: creation only with a back-end-server id, removal always.
TEST_F(ProxyRoutes, RoutesStartCloudRecords) {
  // The macro ends the test when the helper fails, because a fatal assertion inside a helper
  // returns only from that helper.
  ASSERT_NO_FATAL_FAILURE(make_sandbox(kOther, std::nullopt));
  DevCloud cloud({"--log-authorization"});
  auto state = base_state();
  state.cloud_url = cloud.url();
  state.backend_server_id = "b1";
  state.cloud_record_timings = std::make_shared<const proxy::CloudRecordTimings>(fast_cloud_records());
  const std::string base = std::string("/sandboxes/") + kOther + "/proxy";
  // The record requests go out apart from the route's answer, so the log is polled: up to 100
  // tries, 50 ms apart, about 5 s. On a timeout the list comes back empty and the caller's size
  // check fails.
  auto wait_for = [&](const std::string& method, const std::string& path) {
    for (int i = 0; i < 100 && cloud.requests_to(method, path).empty(); ++i)
      std::this_thread::sleep_for(milliseconds(50));
    return cloud.requests_to(method, path);
  };
  {
    // The cloud tasks run on the server's threads: it stays up until their requests arrived.
    testing::ApiTestServer server(state);
    http::Headers headers = kJson;
    headers.emplace_back("Authorization", "Bearer from-caller");
    auto made_proxy = server.send("POST", base, headers, R"({"port":8080})");
    ASSERT_EQ(made_proxy.status, 201u) << made_proxy.body;
    const std::string sub = body_of(made_proxy)["subdomain"];
    // The creation must have arrived before the DELETE below is sent, so the two records cannot be
    // confused in order.
    auto posted = wait_for("POST", "/proxy-endpoints");
    ASSERT_EQ(posted.size(), 1u);
    // The body is parsed first, so key order does not matter, but the key set does: account_id has
    // to be present as null, not left out. The id joins sandbox and port, as in kOther + "-8080".
    EXPECT_EQ(json::parse(posted[0]["body"].get<std::string>()),
              json({{"account_id", nullptr}, {"backend_server_id", "b1"}, {"id", std::string(kOther) + "-8080"},
                    {"is_public", true}, {"port", 8080}, {"sandbox_id", kOther}, {"subdomain", sub}}));
    EXPECT_EQ(posted[0]["headers"]["Authorization"], "Bearer from-caller");
    EXPECT_EQ(server.send("DELETE", base + "?subdomain=" + sub, headers).status, 204u);
    EXPECT_EQ(wait_for("DELETE", "/proxy-endpoints/" + sub).size(), 1u);
  }

  // Without a back-end-server id only the removal goes out.
  state.backend_server_id.reset();
  // With the internal key set, the record requests move under /internal/kel-ctrl and carry that
  // key instead of the caller's header.
  state.internal_api_key = "ik-2";
  testing::ApiTestServer server(state);
  // A configured internal key is the routes' credential too.
  http::Headers keyed = kJson;
  keyed.emplace_back("Authorization", "Bearer ik-2");
  auto again = server.send("POST", base, keyed, R"({"port":8081})");
  ASSERT_EQ(again.status, 201u) << again.body;
  const std::string sub2 = body_of(again)["subdomain"];
  EXPECT_EQ(server.send("DELETE", base + "?subdomain=" + sub2, keyed).status, 204u);
  // The removal is awaited before the check that no creation was sent. Checked earlier, an empty
  // list could just mean that the request was still on its way.
  auto removed = wait_for("DELETE", "/internal/kel-ctrl/proxy-endpoints/" + sub2);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0]["headers"]["Authorization"], "Bearer ik-2");
  EXPECT_TRUE(cloud.requests_to("POST", "/internal/kel-ctrl/proxy-endpoints").empty());
}

TEST_F(ProxyRoutes, ReconcileExposesLocalNetworkMembers) {
  ASSERT_NO_FATAL_FAILURE(make_sandbox(kOther, std::nullopt));
  // Five members in two networks, with kOther in both. The reply below counts all five as seen and
  // two as local, yet lists kOther once as newly exposed.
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
  // The URL alone is not enough: the route also needs a bearer token, which is set further down.
  // The two added slashes would spoil the request paths if they were joined on as they stand.
  state.cloud_url = cloud.url() + "//";
  {
    testing::ApiTestServer server(state);
    auto r = server.send("POST", "/networks/reconcile-membership");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(body_of(r).value("error", ""),
              "Invalid request: On-demand reconciliation is unavailable in this mode (no daemon-supervised JWT). "
              "Restart this daemon under tovvmd.");
  }
  // The test keeps its own pointer to the token, so a later set() reaches the running server
  // without building a new one.
  auto token = std::make_shared<api::SharedUserToken>("user-jwt");
  state = std::move(state).with_cloud_bearer(token);
  testing::ApiTestServer server(state);
  auto first = server.send("POST", "/networks/reconcile-membership");
  ASSERT_EQ(first.status, 200u) << first.body;
  // The raw text is compared, so the order of the keys is checked as well. Doubled braces are
  // fmt's escape for single ones.
  EXPECT_EQ(first.body, fmt::format(R"({{"members_seen":5,"local_members_seen":2,"already_exposed":0,)"
                                    R"("newly_exposed":["{}"],"failures":[]}})",
                                    kOther));
  // Repeating the call is harmless: the sandbox moves from newly_exposed to already_exposed.
  auto second = body_of(server.send("POST", "/networks/reconcile-membership"));
  EXPECT_EQ(second["already_exposed"], 1);
  EXPECT_EQ(second["newly_exposed"], json::array());
  auto info = on_io(manager->get_sandbox(kOther));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->remotely_accessible);
  // The trailing slashes were dropped from every request.
  EXPECT_EQ(cloud.requests_to("GET", "/networks").size(), 2u);
  // Two successful runs list each network's members once apiece, which makes two requests.
  EXPECT_EQ(cloud.requests_to("GET", "/networks/n2/members").size(), 2u);

  // The cloud was started to reject this token. Its 401 reaches the caller as a 500 with the cause
  // in the text, not as a 401 of the API itself.
  token->set("stale");
  auto refused = server.send("POST", "/networks/reconcile-membership");
  EXPECT_EQ(refused.status, 500u);
  EXPECT_NE(body_of(refused).value("error", "").find("network request failed (401 Unauthorized)"), std::string::npos)
      << refused.body;

  // The body in either of its forms: an object, or its members in order.
  for (const char* body : {R"({"environment":"e","publicHost":"h","mode":"m","renderedConfigArchiveBase64":""})",
                           R"(["e","h","m",""])"}) {
    // A 400 with this text shows that the body was decoded and the refusal came from the platform
    // check; a body that does not decode gets 422, as below.
    auto stub = server.send("POST", "/host/stage-eu1/ingress/apply", kJson, body);
    EXPECT_EQ(stub.status, 400u) << body;
    EXPECT_EQ(body_of(stub).value("error", ""), "Invalid request: stage-eu1 ingress apply is supported only on Linux hosts");
  }
  // Missing members are refused in both forms, so the ordered form may not be cut short either.
  for (const char* body : {R"({"environment":"e"})", R"(["e"])"})
    EXPECT_EQ(server.send("POST", "/host/stage-eu1/ingress/apply", kJson, body).status, 422u) << body;
}

}  // namespace
}  // namespace kel_ctrl::test
