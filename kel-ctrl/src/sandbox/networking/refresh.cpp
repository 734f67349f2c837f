#include "sandbox/networking/refresh.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "proxy/lookups.hpp"
#include "sandbox/networking/tunnels.hpp"

namespace kel_ctrl::sandbox::networking {

namespace {

std::string optional_port(const std::optional<std::uint16_t>& p) { return p ? fmt::format("Some({})", *p) : "None"; }

}  // namespace

boost::asio::awaitable<void> refresh_proxy_ports_after_restart(SandboxManager& manager, std::string sandbox_id) {
  auto& s = manager.state();
  auto guard = co_await s.proxy_refresh_locks->lock(sandbox_id);
  const auto entries = co_await s.proxy_index.get_proxies_by_sandbox(sandbox_id);
  for (const auto& [subdomain, entry] : entries) {
    Result<void> updated;
    if (auto mapped = co_await proxy::get_host_port_for_guest(manager, sandbox_id, entry.port)) {
      if (entry.host_port == *mapped) continue;
      spdlog::info("Updating proxy {} host_port after restart: {} -> {}", subdomain, optional_port(entry.host_port),
                   *mapped);
      updated = co_await s.proxy_index.update_proxy_host_port(subdomain, *mapped);
    } else {
      auto port = proxy::allocate_host_port();
      if (!port) {
        spdlog::warn("Failed to bind port for SSH tunnel recreation (proxy {}): {}", subdomain, port.error().message());
        continue;
      }
      if (auto made = co_await create_ssh_tunnel(manager, sandbox_id, *port, entry.port); !made) {
        spdlog::warn("Failed to recreate SSH tunnel for proxy {} after restart: {}", subdomain, made.error().message());
        continue;
      }
      spdlog::info("Recreated SSH tunnel for proxy {} after restart: guest {} -> host {}", subdomain, entry.port, *port);
      updated = co_await s.proxy_index.update_proxy_host_port(subdomain, *port);
    }
    if (!updated) spdlog::warn("Failed to update proxy host_port for {}: {}", subdomain, updated.error().message());
  }
}

}  // namespace kel_ctrl::sandbox::networking
