#include "sandbox/networking/refresh.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "proxy/lookups.hpp"
#include "proxy/port_forwards.hpp"
#include "sandbox/networking/tunnels.hpp"

namespace kel_ctrl::sandbox::networking {

namespace asio = boost::asio;

namespace {

std::string optional_port(const std::optional<std::uint16_t>& p) { return p ? fmt::format("Some({})", *p) : "None"; }

// The port a new tunnel listens on: the recorded one while nothing holds it, so that the
// addresses handed out before the restart still lead to the app.
std::expected<std::uint16_t, std::string> tunnel_port(const asio::any_io_executor& ex,
                                                      const std::optional<std::uint16_t>& recorded) {
  if (recorded && proxy::bind_forward_listener(ex, *recorded)) return *recorded;
  auto fresh = proxy::allocate_host_port();
  if (!fresh) return std::unexpected(fresh.error().message());
  return *fresh;
}

// A sandbox reached on the host (host process, container) has its entry's forward listener
// opened again on the recorded host port; the port it ends up on, when it is another one.
asio::awaitable<std::optional<std::uint16_t>> restore_forward(SandboxManager& manager, const std::string& sandbox_id,
                                                              const std::string& subdomain,
                                                              const persistence::ProxyEntry& entry) {
  auto ex = co_await asio::this_coro::executor;
  auto bound = proxy::bind_forward_listener(ex, *entry.host_port);
  if (!bound) {
    spdlog::warn("Recorded host port {} of proxy {} is in use ({}); forwarding from a new port", *entry.host_port,
                 subdomain, bound.error());
    bound = proxy::bind_forward_listener(ex, 0);
  }
  if (!bound) {
    spdlog::warn("Failed to bind port for proxy forward recreation (proxy {}): {}", subdomain, bound.error());
    co_return std::nullopt;
  }
  auto target = co_await proxy::forward_target(manager, sandbox_id, entry.port);
  if (!target) {
    spdlog::warn("Failed to recreate port forward for proxy {} after restart: {}", subdomain, target.error().message());
    co_return std::nullopt;
  }
  boost::system::error_code ec;
  const std::uint16_t port = bound->local_endpoint(ec).port();
  co_await proxy::start_port_forward(manager, subdomain, std::move(*bound), *target, sandbox_id, entry.port);
  spdlog::info("Recreated port forward for proxy {} after restart: host {} -> guest {}", subdomain, port, entry.port);
  if (port == *entry.host_port) co_return std::nullopt;
  co_return port;
}

}  // namespace

boost::asio::awaitable<void> refresh_proxy_ports_after_restart(SandboxManager& manager, std::string sandbox_id) {
  auto& s = manager.state();
  auto guard = co_await s.proxy_refresh_locks->lock(sandbox_id);
  const auto entries = co_await s.proxy_index.get_proxies_by_sandbox(sandbox_id);
  auto ex = co_await asio::this_coro::executor;
  for (const auto& [subdomain, entry] : entries) {
    Result<void> updated;
    if (auto mapped = co_await proxy::get_host_port_for_guest(manager, sandbox_id, entry.port)) {
      if (entry.host_port == *mapped) continue;
      spdlog::info("Updating proxy {} host_port after restart: {} -> {}", subdomain, optional_port(entry.host_port),
                   *mapped);
      updated = co_await s.proxy_index.update_proxy_host_port(subdomain, *mapped);
    } else if (auto ssh = co_await proxy::get_ssh_port(manager, sandbox_id);
               !ssh && ssh.error().kind() == AppError::Kind::InternalError) {
      // No SSH server to tunnel through: the forward is a listener of ours. An entry without a
      // host port is served directly (WebAssembly sandboxes); one whose forward runs is right.
      if (!entry.host_port) continue;
      const bool running = co_await proxy::has_port_forward(manager, subdomain);
      if (running) continue;
      auto moved = co_await restore_forward(manager, sandbox_id, subdomain, entry);
      if (!moved) continue;
      updated = co_await s.proxy_index.update_proxy_host_port(subdomain, *moved);
    } else {
      auto port = tunnel_port(ex, entry.host_port);
      if (!port) {
        spdlog::warn("Failed to bind port for SSH tunnel recreation (proxy {}): {}", subdomain, port.error());
        continue;
      }
      if (auto made = co_await create_ssh_tunnel(manager, sandbox_id, *port, entry.port); !made) {
        spdlog::warn("Failed to recreate SSH tunnel for proxy {} after restart: {}", subdomain, made.error().message());
        continue;
      }
      spdlog::info("Recreated SSH tunnel for proxy {} after restart: guest {} -> host {}", subdomain, entry.port, *port);
      if (entry.host_port == *port) continue;
      updated = co_await s.proxy_index.update_proxy_host_port(subdomain, *port);
    }
    if (!updated) spdlog::warn("Failed to update proxy host_port for {}: {}", subdomain, updated.error().message());
  }
}

}  // namespace kel_ctrl::sandbox::networking
