/*
 * Publishes a guest port by binding a loopback listener, handing it to a forwarding task, filing
 * that task under the sandbox and port, and then making the proxy entry. WebAssembly sandboxes
 * skip straight to the entry, which then has no host port. The filed tasks are shared state behind
 * a lock, and take_port_forward is the way one of them is removed again. A key can hold several
 * forwards, told apart by their host ports.
 */
#include "proxy/create_proxy.hpp"

#include <algorithm>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "proxy/lookups.hpp"
#include "proxy/proxy_entries.hpp"
#include "proxy/tcp_proxy.hpp"

namespace kel_ctrl::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

// Sandbox "ab" with port 8080 gives "ab-8080". Filing and taking out a forward must use the same
// key.
std::string port_proxy_key(std::string_view sandbox_id, std::uint16_t port) {
  return fmt::format("{}-{}", sandbox_id, port);
}

namespace {

bool is_wasm(const models::SandboxInfo& info) {
  return info.backend_type == driver::BackendType::Wasix || info.backend_type == driver::BackendType::WasiP2;
}

// "<address>:<port>" as a socket address: a literal IPv4 address, or IPv6 in brackets.
Result<tcp::endpoint> parse_target(const std::string& text) {
  // The last colon splits off the port, so colons inside a bracketed IPv6 address stay with the
  // host: "[fd00::2]:8080" gives "fd00::2" and 8080. The text must have digits after that colon,
  // since stoul throws without them.
  auto colon = text.rfind(':');
  std::string host = text.substr(0, colon);
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  // make_address takes literal addresses only, so a host name is refused and no lookup takes
  // place.
  auto addr = asio::ip::make_address(host, ec);
  if (ec || (addr.is_v6() && !bracketed))
    return std::unexpected(AppError::invalid_request(fmt::format("Invalid target addr: {}", "invalid socket address syntax")));
  auto port = static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1)));
  return tcp::endpoint(addr, port);
}

}  // namespace

// Takes one forward out of the map and gives its handle to the caller. It does no locking, so the
// caller must already hold the write lock that guards the map. An unknown key or host port gives
// nothing and changes nothing.
std::optional<AbortHandle> take_port_forward(PortProxyTasks& tasks, const std::string& key, std::uint16_t host_port) {
  auto it = tasks.map.find(key);
  if (it == tasks.map.end()) return std::nullopt;
  auto& forwards = it->second;
  auto hit = std::find_if(forwards.begin(), forwards.end(), [&](const PortForward& f) { return f.host_port == host_port; });
  if (hit == forwards.end()) return std::nullopt;
  // The handle must be moved out before erase destroys the element that holds it.
  AbortHandle task = std::move(hit->task);
  forwards.erase(hit);
  // Keeps the rule that a key in the map has at least one forward.
  if (forwards.empty()) tasks.map.erase(it);
  return task;
}

asio::awaitable<Result<models::ProxyInfo>> create_proxy_for_sandbox(const api::HeaderList&, api::ApiState state,
                                                                    ProxyRequest request) {
  if (!state.manager) co_return std::unexpected(AppError::internal_error("sandbox manager is not available"));
  auto& manager = *state.manager;
  auto info = co_await manager.get_sandbox(request.sandbox_id);
  if (!info) co_return std::unexpected(info.error());

  // Stays empty for WebAssembly back ends; that is how the entry shows that no loopback forward
  // exists.
  std::optional<std::uint16_t> host_port;
  if (is_wasm(*info)) {
    spdlog::info("WASM backend sandbox {} — registering direct proxy on port {}", request.sandbox_id, request.port);
  } else {
    // The listener stays bound from here into the forward task: no other process can take
    // the port in between.
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    // Each later step runs only if the one before it succeeded, so `ec` still holds the first
    // failure when it is checked below.
    acceptor.open(tcp::v4(), ec);
    // Port 0 lets the system choose a free port, and the loopback address keeps the listener out
    // of reach of other hosts.
    if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      auto error = AppError::internal_error(fmt::format("Failed to bind random port: {}", ec.message()));
      spdlog::error("create_proxy failed: {}", error.message());
      co_return std::unexpected(std::move(error));
    }
    // The chosen port has to be read before the acceptor is moved into the task.
    auto local = acceptor.local_endpoint(ec);
    if (ec) co_return std::unexpected(AppError::internal_error(fmt::format("local_addr: {}", ec.message())));
    const std::uint16_t bound_port = local.port();
    auto endpoint = co_await get_guest_endpoint(manager, request.sandbox_id, request.port);
    auto target = parse_target(fmt::format("{}:{}", endpoint.address, endpoint.port));
    // Leaving here destroys the acceptor, which closes the listener; nothing has been filed yet.
    if (!target) co_return std::unexpected(target.error());

    // From here the task owns the listener. Connections that arrive before it accepts wait in the
    // listen queue.
    auto task = spawn_abortable(ex, run_tcp_proxy(std::move(acceptor), *target, request.sandbox_id, request.port),
                                fmt::format("TCP proxy for sandbox {}:{}", request.sandbox_id, request.port));
    {
      // The lock covers only the insertion and is released with this block, before the entry is
      // made.
      auto guard = co_await state.port_proxies->lock.write();
      // Kept beside any forward the key already has: each is stopped by its own withdrawal.
      state.port_proxies->map[port_proxy_key(request.sandbox_id, request.port)].push_back(
          PortForward{bound_port, std::move(task)});
    }
    spdlog::info("TCP proxy for sandbox {} port {} listening on host port {}", request.sandbox_id, request.port,
                 bound_port);
    host_port = bound_port;
  }

  // Made last, so that an entry with a host port names a listener that is already bound.
  NewProxy entry{.sandbox_id = request.sandbox_id,
                 .port = request.port,
                 .host_port = host_port,
                 .is_public = request.is_public,
                 .account_id = request.account_id,
                 .domain = request.domain};
  auto created = co_await create_proxy(manager, std::move(entry));
  if (!created) {
    spdlog::error("create_proxy failed for sandbox {}: {}", request.sandbox_id, created.error().message());
    co_return std::unexpected(created.error());
  }
  co_return std::move(*created);
}

}  // namespace kel_ctrl::proxy
