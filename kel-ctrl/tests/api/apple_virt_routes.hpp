#pragma once
// Every route that dials into an Apple VM sandbox, checked against one ssh guest of an
// in-process daemon: the shell stream with input, resize and exit code, a port proxy and
// internal-url to a guest httpd, an SSH tunnel, and the shell-session relay. On the built-in NAT
// road every one of them reaches the guest through loopback forwards; on a virtual network
// through the guest's own leased address.
#include <sys/socket.h>

#include <cstdio>
#include <future>
#include <optional>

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
#include "pty_session/registry.hpp"
#include "sandbox/networking/tunnels.hpp"
#include "support/api_daemon.hpp"
#include "support/child_processes.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::test::vm_routes {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace av = driver::apple_virt;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kClient = TOVVM_SOURCE_DIR "/kel-ctrl/tests/support/shell_stream_client.py";

inline json json_of(const http::Response& r) { return json::parse(r.body, nullptr, false); }

// The body of GET http://127.0.0.1:<port>/, or the failure.
inline std::string http_get(const std::string& host, std::uint16_t port) {
  auto r = http::send_blocking({.url = fmt::format("http://{}:{}/", host, port), .connect_timeout = 5s,
                                .total_timeout = 10s});
  return r ? r->body : "error: " + r.error().message;
}

// The first bytes a TCP server at host:port says.
inline std::string banner(const std::string& host, std::uint16_t port) {
  return capture(fmt::format("timeout 5 {} -c 'import socket; s=socket.create_connection((\"{}\", {}), 5); "
                             "print(s.recv(64).decode(errors=\"replace\").strip())'",
                             kPython, host, port));
}

struct RelayCall {
  std::string host;
  std::uint16_t port = 0;
};

// `virtual_network`: the bridge of tools/guest-net (the test runs in there), else the built-in NAT.
inline void every_route_reaches_the_guest(bool virtual_network) {
  auto images = guest_images();
  ASSERT_TRUE(images) << "tools/build-guest-images failed";
  GuestDataDir dir;
  AppleVirtDaemonEnv env;
  std::optional<VirtualNetworkEnv> vnet;
  if (virtual_network) vnet.emplace();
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

  // The handle's address, SSH port and port mappings name one endpoint: loopback forwards, or
  // the guest's lease on port 22.
  auto lease = asio::co_spawn(d.io, d.state.manager->lease_shared(id), asio::use_future).get();
  ASSERT_TRUE(lease);
  auto& handle = lease->handle();
  ASSERT_TRUE(handle.vm_addresses() && handle.ssh_port());
  const std::string guest = handle.vm_addresses()->guest;
  const std::uint16_t ssh_port = *handle.ssh_port();
  if (virtual_network) {
    EXPECT_TRUE(guest.starts_with("192.168.64.")) << guest;
    EXPECT_EQ(ssh_port, 22);
  } else {
    EXPECT_EQ(guest, "127.0.0.1");
    bool ssh_mapped = false;
    for (const auto& m : handle.port_mappings()) ssh_mapped = ssh_mapped || (m.container == 22 && m.host == ssh_port);
    EXPECT_TRUE(ssh_mapped);
  }
  lease.reset();
  EXPECT_TRUE(banner(guest, ssh_port).starts_with("SSH-2.0-")) << banner(guest, ssh_port);

  {
    // internal-url: the forward of the guest port on loopback (the only place it listens), or
    // the guest's own address and port.
    auto r = json_of(d.call("GET", "/sandboxes/" + id + "/internal-url?port=8000"));
    EXPECT_EQ(r["ip"], guest) << r.dump();
    ASSERT_TRUE(r["port"].is_number()) << r.dump();
    if (virtual_network) {
      EXPECT_EQ(r["port"], 8000) << r.dump();
    } else {
      EXPECT_NE(r["port"], 8000) << r.dump();
    }
    EXPECT_EQ(http_get(guest, r["port"].get<std::uint16_t>()), "from-guest\n");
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
    EXPECT_EQ((*relays)[0].host, guest);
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

  // A session left open would otherwise end inside the test daemon's io_context teardown,
  // which its shell handle does not survive (its bell rings a channel being shut down).
  asio::co_spawn(d.io, d.state.pty_sessions->drop_all_for_sandbox(id), asio::use_future).get();
  EXPECT_EQ(d.call("DELETE", "/sandboxes/" + id).status, 204u);
}

}  // namespace kel_ctrl::test::vm_routes

