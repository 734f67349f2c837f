// The network agent against the dev-cloud stand-in, with tunnels on loopback: one agent exposes
// a sandbox service (a python http.server behind a handle whose guest is 127.0.0.1), a second
// agent dials it through a sidecar; restarts, removal, port clashes, hosts files and the run loop.

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "cli/network_agent.hpp"
#include "daemon/daemon_fixtures.hpp"
#include "logging.hpp"
#include "network_client/network_client.hpp"
#include "sandbox/manager_fixture.hpp"
#include "sandbox/networking/hosts.hpp"
#include "sandbox/networking_fakes.hpp"
#include "support/file_server.hpp"

namespace kel_ctrl::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using daemon_test::DevCloud;
using namespace std::chrono_literals;

// GET / over a fresh connection to host:port; the answer's first line, or empty.
std::string http_get(const std::string& host, std::uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address(host), port}, ec);
  if (ec) return {};
  asio::write(s, asio::buffer(std::string("GET /hello.txt HTTP/1.0\r\nHost: x\r\n\r\n")), ec);
  std::string all;
  char buf[4096];
  for (;;) {
    auto n = s.read_some(asio::buffer(buf), ec);
    all.append(buf, n);
    if (ec) break;
  }
  return all;
}

// python3 -m http.server on 127.0.0.1, serving hello.txt.
class HttpServer {
 public:
  HttpServer() {
    daemon_test::spit(dir_.path() / "hello.txt", "hello from the sandbox\n");
    server_ = FileServer::start(dir_.path());
  }
  // 0 when no server could be started.
  std::uint16_t port() const { return server_ ? server_->port() : 0; }

 private:
  TempDir dir_;
  std::unique_ptr<FileServer> server_;
};

class NetworkAgentPeer : public ManagerTest {
 protected:
  ScopedEnv bind{"TOV_PROXY_BIND", "127.0.0.1:0"};
  ScopedEnv relays{"TOV_PROXY_RELAYS", ""};
  TempDir other_dir;
  std::optional<sandbox::SandboxManager> other;  // the second machine

  void SetUp() override {
    ManagerTest::SetUp();
    state().network_waits.guest_hosts_command = 2s;
    ScopedEnv data2{"KEL_DATA_DIR", other_dir.path().c_str()};
    std::vector<std::unique_ptr<driver::VmBackend>> backends;
    backends.push_back(std::make_unique<CountingBackend>(driver::BackendType::Msb, calls));
    sandbox::ManagerOptions options;
    options.registry = driver::BackendRegistry::with_backends(std::move(backends));
    auto made = make_manager(io, false, std::move(options));
    ASSERT_TRUE(made) << made.error().joined();
    other.emplace(std::move(*made));
  }
  void TearDown() override {
    // Sidecars and tunnel servers end with the io_context's last run.
    io.run_for(100ms);
  }

  std::shared_ptr<GuestScript> live(sandbox::SandboxManager& m, std::string id, driver::VmAddresses addrs) {
    auto script = std::make_shared<GuestScript>();
    run(make_live(m, id, id, std::make_unique<RecordingHandle>(script, addrs), driver::BackendType::AppleVirt));
    return script;
  }
  Result<void> pass(sandbox::SandboxManager& m, const std::string& url, const cli::NetworkAgentArgs& args,
                    cli::ExposedMap& exposed, cli::DialMap& dials) {
    return run(cli::network_agent_reconcile(m, url, "tok", args, exposed, dials));
  }
  // A pass that must succeed; its error otherwise.
  ::testing::AssertionResult passes(sandbox::SandboxManager& m, const std::string& url, const cli::NetworkAgentArgs& args,
                                    cli::ExposedMap& exposed, cli::DialMap& dials) {
    auto r = pass(m, url, args, exposed, dials);
    if (r) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << r.error().message();
  }
  static std::string service(const std::string& name, std::uint16_t port, const std::string& ref) {
    return nlohmann::json{{"name", name}, {"port", port}, {"sandbox_kind", "local"}, {"sandbox_ref", ref}}.dump();
  }
  // Serves the io_context while the answer is awaited on another thread.
  std::string get_through(const std::string& host, std::uint16_t port) {
    auto f = std::async(std::launch::async, [&] { return http_get(host, port); });
    run_until(io, [&] { return f.wait_for(0s) == std::future_status::ready; });
    return f.get();
  }
};

TEST_F(NetworkAgentPeer, ExposeDialRedialWithdraw) {
  HttpServer web;
  const auto port = web.port();
  DevCloud cloud({"--service", service("web", port, "sb-web"), "--member", "local:sb-web", "--member",
                  "local:sb-peer"});
  auto web_guest = live(*manager, "sb-web", {"127.0.0.1", "127.0.0.1"});
  auto peer_guest = live(*other, "sb-peer", {"10.1.2.1", "10.1.2.2"});

  cli::NetworkAgentArgs a_args;
  a_args.skip_hosts_sync = true;
  cli::ExposedMap a_exposed;
  cli::DialMap a_dials;
  // The sidecar cannot share the service's own address and port on this one machine.
  cli::NetworkAgentArgs b_args;
  b_args.listen_host = "127.0.0.2";
  cli::ExposedMap b_exposed;
  cli::DialMap b_dials;

  // Exposed: a tunnel server, the member record and the service with its URL; no guest command.
  ASSERT_TRUE(passes(*manager, cloud.url(), a_args, a_exposed, a_dials));
  ASSERT_EQ(a_exposed.size(), 1u);
  const auto url = a_exposed.begin()->second.server.connection_url();
  EXPECT_EQ(a_exposed.begin()->first, "web:" + std::to_string(port));
  auto members = cloud.requests_to("POST", "/networks/me/members");
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0]["body"], nlohmann::json({{"connection_url", url}, {"device_name", nullptr},
                                                {"sandbox_kind", "local"}, {"sandbox_ref", "sb-web"}})
                                    .dump());
  auto services = cloud.requests_to("POST", "/networks/me/services");
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(services[0]["body"].get<std::string>())["connection_url"], url);
  EXPECT_TRUE(web_guest->seen().empty());
  EXPECT_TRUE(a_dials.tasks.empty());

  // A second pass leaves the exposed entry alone.
  ASSERT_TRUE(passes(*manager, cloud.url(), a_args, a_exposed, a_dials));
  EXPECT_EQ(cloud.requests_to("POST", "/networks/me/services").size(), 1u);

  // The second machine dials it; its member guest gets the proxy line at its gateway.
  logging::LogCapture logs;
  ASSERT_TRUE(passes(*other, cloud.url(), b_args, b_exposed, b_dials));
  ASSERT_EQ(b_dials.tasks.size(), 1u);
  EXPECT_NE(get_through("127.0.0.2", port).find("hello from the sandbox"), std::string::npos);
  EXPECT_EQ(peer_guest->seen(),
            std::vector<std::string>{sandbox::networking::hosts_replace_script(
                std::vector<driver::HostEntry>{{"web", "10.1.2.1"}})});
  EXPECT_TRUE(b_dials.peers->admits(asio::ip::make_address("10.1.2.2")));
  EXPECT_TRUE(logs.contains("Synced 1 SDN proxy host alias into 1 sandbox"));

  // The remote daemon restarts: a new tunnel under a new URL. The old sidecar's connection
  // closes, the sidecar ends, and the next pass dials the listed URL again.
  ASSERT_TRUE(run(a_exposed.begin()->second.server.shutdown()));
  a_exposed.clear();
  ASSERT_TRUE(passes(*manager, cloud.url(), a_args, a_exposed, a_dials));
  ASSERT_NE(a_exposed.begin()->second.server.connection_url(), url);
  auto& task = b_dials.tasks.begin()->second;
  ASSERT_TRUE(run_until(io, [&] { return task.is_finished(); }));
  ASSERT_TRUE(passes(*other, cloud.url(), b_args, b_exposed, b_dials));
  EXPECT_TRUE(logs.contains("network dial sidecar exited for web:" + std::to_string(port) +
                            "; restarting if still desired"));
  EXPECT_NE(get_through("127.0.0.2", port).find("hello from the sandbox"), std::string::npos);

  // The sandbox goes: withdrawn (no URL), and the other side stops dialling.
  run([](sandbox::SandboxManager m) -> asio::awaitable<void> {
    auto guard = co_await m.lock_lifecycle("sb-web");
    (void)co_await m.remove_handle("sb-web", guard);
  }(*manager));
  // The list of this pass still carries the withdrawn URL, so the pass goes on to dial it as a
  // remote service and fails on the tunnel just shut down; the next list has no URL.
  (void)pass(*manager, cloud.url(), a_args, a_exposed, a_dials);
  EXPECT_TRUE(a_exposed.empty());
  auto last = nlohmann::json::parse(cloud.requests_to("POST", "/networks/me/services").back()["body"].get<std::string>());
  EXPECT_TRUE(last["connection_url"].is_null());
  ASSERT_TRUE(passes(*manager, cloud.url(), a_args, a_exposed, a_dials));
  EXPECT_TRUE(a_dials.tasks.empty());
  ASSERT_TRUE(passes(*other, cloud.url(), b_args, b_exposed, b_dials));
  EXPECT_TRUE(b_dials.tasks.empty());
  EXPECT_TRUE(run_until(io, [&] {
    io.run_for(20ms);
    return http_get("127.0.0.2", port).empty();
  }));
}

TEST_F(NetworkAgentPeer, PortClashAndServiceLines) {
  HttpServer web;
  const auto port = web.port();
  DevCloud cloud({"--member", "local:sb-web"});
  auto web_guest = live(*manager, "sb-web", {"127.0.0.1", "127.0.0.1"});
  cli::NetworkAgentArgs args;
  cli::ExposedMap exposed;
  cli::DialMap dials;
  ASSERT_TRUE(passes(*manager, cloud.url(), args, exposed, dials));  // nothing listed yet
  ASSERT_TRUE(run(network_client::register_service(cloud.url(), "tok", "web", "local", "sb-web", port, std::nullopt)));
  // Two remote services on one port: the first listed claims it, even without a URL.
  ASSERT_TRUE(run(network_client::register_service(cloud.url(), "tok", "cache", "local", "sb-far", 6000, std::nullopt)));
  ASSERT_TRUE(run(network_client::register_service(cloud.url(), "tok", "queue", "local", "sb-far2", 6000,
                                                   std::string("tovu://never-dialled"))));
  logging::LogCapture logs;
  ASSERT_TRUE(passes(*manager, cloud.url(), args, exposed, dials));
  EXPECT_EQ(exposed.size(), 1u);
  EXPECT_TRUE(dials.tasks.empty());
  EXPECT_TRUE(logs.contains("skipping queue:6000 because another network service already uses local port 6000"));
  // The member that offers the service gets its own service line.
  EXPECT_EQ(web_guest->seen(), std::vector<std::string>{sandbox::networking::hosts_replace_script(
                                   std::vector<driver::HostEntry>{{"web", "127.0.0.1"}})});
  EXPECT_TRUE(logs.contains("Synced 1 SDN service host entry into 1 sandbox"));
}

TEST_F(NetworkAgentPeer, DialFailureEndsThePass) {
  DevCloud cloud({"--service", R"({"name":"a","port":1,"sandbox_kind":"local","sandbox_ref":"x","connection_url":"tovu://nonsense"})"});
  cli::NetworkAgentArgs args;
  cli::ExposedMap exposed;
  cli::DialMap dials;
  auto failed = pass(*manager, cloud.url(), args, exposed, dials);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("Internal error: ")) << failed.error().message();
  EXPECT_TRUE(cloud.requests_to("GET", "/networks/me/members").empty());  // hosts step not reached
}

// The run loop: registration, passes before heartbeats, a renewed token, and the shutdown that
// reports offline and withdraws what was exposed.
TEST_F(NetworkAgentPeer, RunLoopRegistersBeatsAndStops) {
  HttpServer web;
  DevCloud cloud({"--service", service("web", web.port(), "sb-web"), "--node-id", "node-xyz", "--log-authorization"});
  live(*manager, "sb-web", {"127.0.0.1", "127.0.0.1"});
  cli::NetworkAgentArgs args;
  args.node_id = "td-proposed";
  args.skip_hosts_sync = true;
  auth::SharedUserToken cell("t1");
  auto [sender, receiver] = cli::shutdown_channel(io.get_executor());
  std::optional<Result<void>> done;
  testing::internal::CaptureStdout();
  asio::co_spawn(io,
                 cli::run_network_agent_with_shutdown(args, *manager, cloud.url(), cloud.url(), cell, receiver,
                                                      cli::NetworkAgentTimings{.second = 20ms}),
                 [&](std::exception_ptr, Result<void> r) { done = std::move(r); });
  const auto beats = [&] { return cloud.requests_to("POST", "/networks/me/nodes/node-xyz/heartbeat"); };
  ASSERT_TRUE(run_until(io, [&] { return beats().size() >= 2; }));
  cell.set("t2");
  ASSERT_TRUE(run_until(io, [&] { return beats().back()["headers"]["Authorization"] == "Bearer t2"; }));
  sender.send();
  ASSERT_TRUE(run_until(io, [&] { return done.has_value(); }));
  const auto out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(*done) << done->error().message();
  EXPECT_EQ(out, "Network agent running as node node-xyz\nNetwork agent stopped.\n");

  auto all = cloud.requests();
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all[0]["path"], "/networks/me/nodes");
  EXPECT_EQ(all[0]["body"], R"({"advertised_cidrs":[],"display_name":null,"endpoint_url":null,"id":"td-proposed",)"
                            R"("node_ip":null,"node_kind":"dev_machine","wireguard_public_key":null})");
  EXPECT_EQ(all[1]["path"], "/networks/me/services");  // the first pass before the first heartbeat
  EXPECT_EQ(all[1]["method"], "GET");
  auto b = beats();
  EXPECT_EQ(b.front()["body"], R"({"status":"online"})");
  EXPECT_EQ(b.back()["body"], R"({"status":"offline"})");
  EXPECT_EQ(b.back()["headers"]["Authorization"], "Bearer t2");
  auto last = nlohmann::json::parse(all.back()["body"].get<std::string>());
  EXPECT_EQ(all.back()["path"], "/networks/me/services");
  EXPECT_EQ(last["name"], "web");
  EXPECT_TRUE(last["connection_url"].is_null());
}

TEST_F(NetworkAgentPeer, StartFailuresAndADroppedSender) {
  struct Case {
    std::vector<std::string> cloud;
    std::optional<std::string> token;
    std::string error;  // empty: runs, and stops when the sender goes
  };
  const std::vector<Case> cases{
      {{"--node-answer", R"({"id": 42})"}, "t", "Internal error: node registration returned no id"},
      {{"--fail", "POST /networks/me/nodes 500"}, "t", "Internal error: network request failed (500 Internal Server Error)"},
      {{}, std::nullopt, "Invalid request: Not authenticated. Run `tovvm login` or pass --token."},
      {{}, "t", ""},
  };
  for (const auto& c : cases) {
    DevCloud cloud(c.cloud);
    cli::NetworkAgentArgs args;
    args.token = c.token;
    std::optional<Result<void>> done;
    {
      auto [sender, receiver] = cli::shutdown_channel(io.get_executor());
      asio::co_spawn(io,
                     cli::run_network_agent_with_shutdown(args, *manager, cloud.url(), cloud.url(), std::nullopt,
                                                          receiver, cli::NetworkAgentTimings{.second = 5ms}),
                     [&](std::exception_ptr, Result<void> r) { done = std::move(r); });
      if (c.error.empty()) {
        ASSERT_TRUE(run_until(io, [&] { return cloud.requests().size() >= 3; }));
      }
    }
    ASSERT_TRUE(run_until(io, [&] { return done.has_value(); }));
    if (c.error.empty()) {
      EXPECT_TRUE(*done) << done->error().message();
    } else {
      ASSERT_FALSE(*done);
      EXPECT_TRUE(done->error().message().starts_with(c.error)) << done->error().message();
    }
  }
}

}  // namespace
}  // namespace kel_ctrl::test

namespace kel_ctrl::test {
namespace {

// The stored-credentials fallback: the .env key is exchanged at its own auth URL unless that
// names the loopback address or the local API port.
TEST_F(NetworkAgentPeer, ListTokenFromTheStoredApiKey) {
  DevCloud auth({"--api-key", "k"});
  const auto port = auth.url().substr(auth.url().rfind(':') + 1);
  struct Case {
    std::string stored_url;
    std::string auth_url;  // the one given
  };
  for (const auto& c : std::vector<Case>{{"http://127.0.0.1:1", auth.url()}, {"http://localhost:" + port, "http://127.0.0.1:1"}}) {
    daemon_test::spit(dir.path() / ".env", "TOVU_API_KEY=k\nTOVU_AUTH_SERVER_URL=" + c.stored_url + "\n");
    auto token = run(cli::resolve_list_token(c.auth_url));
    ASSERT_TRUE(token) << token.error().message();
    ASSERT_TRUE(token->has_value()) << c.stored_url;
    EXPECT_FALSE((*token)->empty());
  }
  EXPECT_EQ(auth.requests_to("POST", "/api/api-keys/exchange").size(), 2u);
  std::filesystem::remove(dir.path() / ".env");
  auto none = run(cli::resolve_list_token(auth.url()));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace kel_ctrl::test
