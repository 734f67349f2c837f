#include "proxy/port_forwards.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "proxy/lookups.hpp"
#include "proxy/tcp_proxy.hpp"

namespace kel_ctrl::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// "<address>:<port>" as a socket address: a literal IPv4 address, or IPv6 in brackets.
Result<tcp::endpoint> parse_target(const std::string& text) {
  auto colon = text.rfind(':');
  std::string host = text.substr(0, colon);
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec || (addr.is_v6() && !bracketed))
    return std::unexpected(AppError::invalid_request(fmt::format("Invalid target addr: {}", "invalid socket address syntax")));
  auto port = static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1)));
  return tcp::endpoint(addr, port);
}

}  // namespace

std::optional<AbortHandle> take_port_forward(PortProxyTasks& tasks, const std::string& subdomain) {
  auto it = tasks.map.find(subdomain);
  if (it == tasks.map.end()) return std::nullopt;
  AbortHandle task = std::move(it->second.task);
  tasks.map.erase(it);
  return task;
}

std::expected<tcp::acceptor, std::string> bind_forward_listener(const asio::any_io_executor& ex, std::uint16_t port) {
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  // A recorded port is taken again after a restart of the daemon, past its old connections'
  // TIME_WAIT (which the kernel waives only when the old listener allowed it too); a live
  // listener still refuses the bind.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  return acceptor;
}

asio::awaitable<Result<tcp::endpoint>> forward_target(sandbox::SandboxManager& manager, std::string sandbox_id,
                                                     std::uint16_t guest_port) {
  // On a loopback-forwarded guest (the VMs' built-in NAT) the guest port is reached through its forward.
  auto endpoint = co_await get_guest_endpoint(manager, std::move(sandbox_id), guest_port);
  co_return parse_target(fmt::format("{}:{}", endpoint.address, endpoint.port));
}

asio::awaitable<void> start_port_forward(sandbox::SandboxManager& manager, std::string subdomain,
                                         tcp::acceptor acceptor, tcp::endpoint target, std::string sandbox_id,
                                         std::uint16_t guest_port) {
  boost::system::error_code ec;
  const std::uint16_t host_port = acceptor.local_endpoint(ec).port();
  auto ex = co_await asio::this_coro::executor;
  auto task = spawn_abortable(ex, run_tcp_proxy(std::move(acceptor), target, sandbox_id, guest_port),
                              fmt::format("TCP proxy for sandbox {}:{}", sandbox_id, guest_port));
  std::optional<AbortHandle> replaced;
  {
    auto& forwards = *manager.state().port_forwards;
    auto guard = co_await forwards.lock.write();
    replaced = take_port_forward(forwards, subdomain);
    forwards.map.emplace(std::move(subdomain), PortForward{host_port, std::move(task)});
  }
  if (replaced) replaced->abort();
}

asio::awaitable<bool> has_port_forward(sandbox::SandboxManager& manager, const std::string& subdomain) {
  auto& forwards = *manager.state().port_forwards;
  auto guard = co_await forwards.lock.read();
  auto it = forwards.map.find(subdomain);
  co_return it != forwards.map.end() && !it->second.task.is_finished();
}

}  // namespace kel_ctrl::proxy
