// Every route that dials into an Apple VM sandbox, on the built-in NAT road and inside a network
// namespace with only loopback (a dial of the guest's own NAT address fails at once there): the
// shell stream with input, resize and exit code, a port proxy and internal-url to a guest httpd,
// an SSH tunnel, and the shell-session relay. One ssh guest for all of them.
#include <sys/socket.h>

#include <cstdio>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "driver/apple_virt.hpp"
#include "driver/apple_virt/guest_images.hpp"
#include "driver/guest_command.hpp"
#include "http/client.hpp"
#include "proxy/lookups.hpp"
#include "sandbox/networking/tunnels.hpp"
#include "support/api_daemon.hpp"
#include "support/child_processes.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace av = driver::apple_virt;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kClient = TOVVM_SOURCE_DIR "/kel-ctrl/tests/support/shell_stream_client.py";

json json_of(const http::Response& r) { return json::parse(r.body, nullptr, false); }

// The body of GET http://127.0.0.1:<port>/, or the failure.
std::string http_get(const std::string& host, std::uint16_t port) {
  auto r = http::send_blocking({.url = fmt::format("http://{}:{}/", host, port), .connect_timeout = 5s,
                                .total_timeout = 10s});
  return r ? r->body : "error: " + r.error().message;
}

// The first bytes a TCP server at host:port says.
std::string banner(const std::string& host, std::uint16_t port) {
  return capture(fmt::format("timeout 5 {} -c 'import socket; s=socket.create_connection((\"{}\", {}), 5); "
                             "print(s.recv(64).decode(errors=\"replace\").strip())'",
                             kPython, host, port));
}

struct RelayCall {
  std::string host;
  std::uint16_t port = 0;
};

void every_route_reaches_the_guest() {
  auto images = guest_images();
  ASSERT_TRUE(images) << "tools/build-guest-images failed";
  GuestDataDir dir;
  AppleVirtDaemonEnv env;
  ScopedEnv virt("TOVU_VIRT_NETWORK_ADDRESS", nullptr);
  dir.add_image(*images, "ssh", "ssh");

  InProcessDaemon d;
  ASSERT_EQ(d.failure, "");
  auto relays = std::make_shared<std::vector<RelayCall>>();
  d.state.start_relay = std::make_shared<const api::RelayStarter>(
      [relays](std::string host, std::uint16_t port,
               std::optional<std::string>) -> asio::awaitable<std::expected<api::StartedRelay, std::string>> {
        relays->push_back({host, port});
        co_return api::StartedRelay{"tovp://relay", std::make_shared<int>(1)};
      });
  d.server.emplace(d.state);

  auto created = d.call("POST", "/sandboxes",
                        R"({"name":"routes","sandbox_type":"shell","backend_type":"apple_virt","image":"ssh",)"
                        R"("cpus":1,"memory":"512m"})");
  ASSERT_EQ(created.status, 201u) << created.body;
  const std::string id = json_of(created)["id"];
  auto exec = [&](const std::string& command) {
    return json_of(d.call("POST", "/sandboxes/" + id + "/execute", json{{"command", command}}.dump()));
  };
  auto served = exec("mkdir -p /www && echo from-guest > /www/index.html && busybox httpd -p 8000 -h /www");
  ASSERT_EQ(served.value("exit_code", -1), 0) << served.dump();

  // The handle's address, SSH port and port mappings name one endpoint: loopback forwards.
  auto lease = asio::co_spawn(d.io, d.state.manager->lease_shared(id), asio::use_future).get();
  ASSERT_TRUE(lease);
  auto& handle = lease->handle();
  ASSERT_TRUE(handle.vm_addresses() && handle.ssh_port());
  EXPECT_EQ(handle.vm_addresses()->guest, "127.0.0.1");
  const std::uint16_t ssh_port = *handle.ssh_port();
  bool ssh_mapped = false;
  for (const auto& m : handle.port_mappings()) ssh_mapped = ssh_mapped || (m.container == 22 && m.host == ssh_port);
  EXPECT_TRUE(ssh_mapped);
  lease.reset();
  EXPECT_TRUE(banner("127.0.0.1", ssh_port).starts_with("SSH-2.0-")) << banner("127.0.0.1", ssh_port);

  {
    // internal-url: the forward of the guest port, on loopback (the only place it listens).
    auto r = json_of(d.call("GET", "/sandboxes/" + id + "/internal-url?port=8000"));
    EXPECT_EQ(r["ip"], "127.0.0.1") << r.dump();
    ASSERT_TRUE(r["port"].is_number()) << r.dump();
    EXPECT_NE(r["port"], 8000) << r.dump();
    EXPECT_EQ(http_get("127.0.0.1", r["port"].get<std::uint16_t>()), "from-guest\n");
  }
  {
    // A port proxy forwards its loopback listener to the guest's httpd.
    auto made = d.call("POST", "/sandboxes/" + id + "/proxy", R"({"port":8000,"is_public":true})");
    ASSERT_EQ(made.status, 201u) << made.body;
    auto entries = asio::co_spawn(d.io, d.state.manager->state().proxy_index.get_proxies_by_sandbox(id),
                                  asio::use_future)
                       .get();
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_TRUE(entries[0].second.host_port);
    EXPECT_EQ(http_get("127.0.0.1", *entries[0].second.host_port), "from-guest\n");
  }
  {
    // An SSH tunnel from a host port to the guest's port 8000, over the forwarded SSH port.
    auto port = proxy::allocate_host_port();
    ASSERT_TRUE(port);
    auto made = asio::co_spawn(d.io, sandbox::networking::create_ssh_tunnel(*d.state.manager, id, *port, 8000),
                               asio::use_future)
                    .get();
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(http_get("127.0.0.1", *port), "from-guest\n");
    asio::co_spawn(d.io, d.state.manager->kill_ssh_tunnel(id, 8000), asio::use_future).get();
  }
  {
    // The shell-session relay is started towards the same SSH endpoint.
    auto r = d.call("POST", "/sandboxes/" + id + "/shell-session");
    ASSERT_EQ(r.status, 200u) << r.body;
    ASSERT_EQ(relays->size(), 1u);
    EXPECT_EQ((*relays)[0].host, "127.0.0.1");
    EXPECT_EQ((*relays)[0].port, ssh_port);
    EXPECT_EQ(json_of(r)["ssh_port"], ssh_port) << r.body;
  }
  {
    // The shell stream: input, resize and the shell's exit code.
    if (capture(std::string(kPython) + " -c 'import websockets' 2>&1; echo $?") != "0\n") {
      ADD_FAILURE() << "python3 websockets is missing";
    } else {
      auto client = [&](const std::string& scenario) {
        const std::string out = capture(fmt::format("{} {} {} ws://127.0.0.1:{} {} {} 2>&1", kPython, kClient, scenario,
                                                    d.server->port(), id, driver::shell_quote("{}")));
        const auto last = out.rfind("\n{");
        auto parsed = json::parse(out.substr(last == std::string::npos ? 0 : last + 1), nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << out;
        return parsed;
      };
      auto sized = client("resize");
      EXPECT_EQ(sized["sized"], true) << sized.dump();
      auto exited = client("ready_exit");
      bool saw_exit = false;
      for (const auto& text : exited["texts"]) {
        auto frame = json::parse(text.get<std::string>(), nullptr, false);
        saw_exit = saw_exit || (frame.value("type", "") == "exit" && frame.value("code", -1) == 3);
      }
      EXPECT_TRUE(saw_exit) << exited.dump();
    }
  }

  EXPECT_EQ(d.call("DELETE", "/sandboxes/" + id).status, 204u);
}

TEST(InLoopbackNet, EveryRouteReachesTheGuestThroughItsForwards) {
  run_in_loopback_net(every_route_reaches_the_guest);
}

}  // namespace
}  // namespace kel_ctrl::test
