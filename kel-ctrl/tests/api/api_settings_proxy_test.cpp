// Opening a port through PATCH /sandboxes/:id on the API served on a loopback port, over a real
// sandbox_exec sandbox whose web server listens on the host's loopback: the new proxy forwards
// to it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/proxy_routes_fixture.hpp"
#include "proxy/lookups.hpp"

namespace kel_ctrl::test {
namespace {

namespace asio = boost::asio;

constexpr const char* kProxiedId = "sb-9a7c4e01";

// The proxy-route fixture; its TearDown deletes the sandboxes listed in `made`.
using SettingsProxy = ProxyRoutes;

TEST_F(SettingsProxy, OpenPortReachesTheSandboxServer) {
  auto app_port = proxy::allocate_host_port();
  ASSERT_TRUE(app_port);
  sandbox::CreateArgs args;
  args.id = kProxiedId;
  args.name = "Web";
  args.image = "alpine";
  args.sandbox_type = models::SandboxType::Shell;
  args.backend_type = driver::BackendType::SandboxExec;
  args.start_command = fmt::format("exec /usr/bin/python3 -m http.server {} --bind 127.0.0.1", *app_port);
  auto created = on_io(manager->create_with_id(args));
  ASSERT_TRUE(created) << created.error().message();
  made.push_back(kProxiedId);
  ASSERT_TRUE(get_when_up(fmt::format("http://127.0.0.1:{}/", *app_port))) << "the sandbox's server did not start";

  api::ApiState state;
  state.manager = *manager;
  testing::ApiTestServer server(state);
  auto r = server.send("PATCH", std::string("/sandboxes/") + kProxiedId, {{"Content-Type", "application/json"}},
                       fmt::format(R"({{"open_ports":[{}]}})", *app_port));
  ASSERT_EQ(r.status, 200u) << r.body;
  auto proxies = nlohmann::json::parse(r.body)["proxies"];
  ASSERT_EQ(proxies.size(), 1u) << r.body;
  EXPECT_EQ(proxies[0]["port"], *app_port);

  auto entry = on_io(manager->state().proxy_index.get_proxy_by_subdomain(proxies[0]["subdomain"]));
  ASSERT_TRUE(entry);
  ASSERT_TRUE(entry->host_port);
  EXPECT_NE(*entry->host_port, *app_port);
  EXPECT_EQ(entry->sandbox_ip, "127.0.0.1");
  EXPECT_TRUE(manager->state().port_forwards->map.contains(proxies[0]["subdomain"].get<std::string>()));

  auto through = get_when_up(fmt::format("http://127.0.0.1:{}/", *entry->host_port));
  ASSERT_TRUE(through) << "no answer through the proxy";
  EXPECT_NE(through->body.find("Directory listing"), std::string::npos) << through->body;
}

TEST_F(SettingsProxy, ErrorAnswersOverTheWire) {
  api::ApiState state;
  state.manager = *manager;
  testing::ApiTestServer server(state);
  struct Case {
    std::string id, type, body;
    unsigned status;
    bool json;  // JSON error bodies carry the trace id; body refusals are plain text
  };
  for (const auto& c : std::vector<Case>{
           {"sb-0f0f0f0f", "application/json", R"({"open_ports":[8000]})", 404, true},
           {"..%2Fetc", "application/json", "{}", 404, true},
           {kProxiedId, "text/plain", "{}", 415, false},
           {kProxiedId, "application/json", R"({"open_ports":"8000"})", 422, false},
       }) {
    auto r = server.send("PATCH", "/sandboxes/" + c.id, {{"Content-Type", c.type}}, c.body);
    EXPECT_EQ(r.status, c.status) << c.id << " " << c.body << " -> " << r.body;
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_EQ(j.is_object() && j.contains("trace_id"), c.json) << r.body;
  }
}

}  // namespace
}  // namespace kel_ctrl::test
