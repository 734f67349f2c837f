// Opening a port through PATCH /sandboxes/:id on the API served on a loopback port, over a real
// sandbox_exec sandbox whose web server listens on the host's loopback: the new proxy forwards
// to it.
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "proxy/lookups.hpp"
#include "sandbox/make_manager.hpp"
#include "sandbox/manager.hpp"
#include "support/api_fixtures.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::test {
namespace {

namespace asio = boost::asio;

constexpr const char* kId = "sb-9a7c4e01";

std::optional<http::Response> get(const std::string& url) {
  http::Request req;
  req.url = url;
  req.total_timeout = std::chrono::seconds(5);
  auto r = http::send_blocking(req);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Retries while the server inside the sandbox (or the forward) is still coming up.
std::optional<http::Response> get_when_up(const std::string& url) {
  for (int i = 0; i < 100; ++i) {
    if (auto r = get(url); r && r->status == 200) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

class SettingsProxy : public ::testing::Test {
 protected:
  SandboxExecEnv env;
  TempDir& dir = env.dir;
  ScopedEnv usage{"USAGE_NATS_URL", ""};
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread runner;
  std::optional<sandbox::SandboxManager> manager;

  void SetUp() override {
    auto registry = driver::BackendRegistry::create();
    ASSERT_TRUE(registry);
    if (!registry->is_available(driver::BackendType::SandboxExec)) GTEST_SKIP() << "sandbox_exec back end not built";
    auto made = make_manager(io, false);
    ASSERT_TRUE(made) << made.error().joined();
    manager.emplace(std::move(*made));
    // The sandbox's child processes and pipes live on this io_context for the whole test.
    work.emplace(io.get_executor());
    io.restart();  // building the manager ran it out of work
    runner = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    if (manager) (void)on_io(manager->delete_sandbox(kId));
    work.reset();
    io.stop();
    if (runner.joinable()) runner.join();
  }
  template <class T>
  T on_io(asio::awaitable<T> op) {
    return asio::co_spawn(io, std::move(op), asio::use_future).get();
  }
};

TEST_F(SettingsProxy, OpenPortReachesTheSandboxServer) {
  auto app_port = proxy::allocate_host_port();
  ASSERT_TRUE(app_port);
  sandbox::CreateArgs args;
  args.id = kId;
  args.name = "Web";
  args.image = "alpine";
  args.sandbox_type = models::SandboxType::Shell;
  args.backend_type = driver::BackendType::SandboxExec;
  args.start_command = fmt::format("exec /usr/bin/python3 -m http.server {} --bind 127.0.0.1", *app_port);
  auto created = on_io(manager->create_with_id(args));
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_TRUE(get_when_up(fmt::format("http://127.0.0.1:{}/", *app_port))) << "the sandbox's server did not start";

  api::ApiState state;
  state.manager = *manager;
  testing::ApiTestServer server(state);
  auto r = server.send("PATCH", std::string("/sandboxes/") + kId, {{"Content-Type", "application/json"}},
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
  EXPECT_TRUE(state.port_proxies->map.contains(fmt::format("{}-{}", kId, *app_port)));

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
           {kId, "text/plain", "{}", 415, false},
           {kId, "application/json", R"({"open_ports":"8000"})", 422, false},
       }) {
    auto r = server.send("PATCH", "/sandboxes/" + c.id, {{"Content-Type", c.type}}, c.body);
    EXPECT_EQ(r.status, c.status) << c.id << " " << c.body << " -> " << r.body;
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_EQ(j.is_object() && j.contains("trace_id"), c.json) << r.body;
  }
}

}  // namespace
}  // namespace kel_ctrl::test
