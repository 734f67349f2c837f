/*
 * Answers how to reach a running sandbox by taking a shared lease on it, reading its handle and
 * dropping the lease on return. The endpoint query combines the address and host port queries,
 * each with its own lease, so the sandbox can disappear between them. Picking a free host port
 * involves no sandbox at all.
 */
#include "proxy/lookups.hpp"

#include "driver/apple_virt.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <spdlog/spdlog.h>

namespace kel_ctrl::proxy {

boost::asio::awaitable<Result<std::uint16_t>> get_ssh_port(sandbox::SandboxManager& manager, std::string sandbox_id) {
  auto lease = co_await manager.lease_shared(sandbox_id);
  if (!lease) co_return std::unexpected(AppError::sandbox_not_found(sandbox_id));
  auto port = lease->handle().ssh_port();
  if (!port) co_return std::unexpected(AppError::internal_error("Sandbox has no SSH port"));
  co_return *port;
}

boost::asio::awaitable<std::string> get_sandbox_ip(sandbox::SandboxManager& manager, std::string sandbox_id) {
  auto lease = co_await manager.lease_shared(sandbox_id);
  if (lease) {
    // A live handle without addresses falls through to loopback just as a missing sandbox does;
    // get_sandbox_address keeps those cases apart from a real address.
    if (auto addrs = lease->handle().vm_addresses()) co_return addrs->guest;
  }
  co_return std::string("127.0.0.1");
}

boost::asio::awaitable<std::optional<std::uint16_t>> get_host_port_for_guest(sandbox::SandboxManager& manager,
                                                                             std::string sandbox_id,
                                                                             std::uint16_t guest_port) {
  auto lease = co_await manager.lease_shared(sandbox_id);
  if (!lease) co_return std::nullopt;
  // An Apple VM behind the built-in NAT makes its forwards when they are first asked for.
  if (auto* vm = driver::handle_as<driver::apple_virt::AppleVirtHandle>(lease->handle())) {
    // vm points to the leased handle, so the lease must stay held across this await.
    auto port = co_await vm->host_port_for_guest(guest_port);
    if (!port) spdlog::warn("sandbox {} guest port {}: {}", sandbox_id, guest_port, port.error().message());
    // The result is an optional inside an expected: an error, already logged, and an empty answer
    // both go on to the handle's mappings.
    if (port && *port) co_return **port;
  }
  for (const auto& m : lease->handle().port_mappings())
    if (m.container == guest_port) co_return m.host;
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<std::string>> get_sandbox_address(sandbox::SandboxManager& manager,
                                                                       std::string sandbox_id) {
  auto lease = co_await manager.lease_shared(sandbox_id);
  if (!lease) co_return std::nullopt;
  auto addrs = lease->handle().vm_addresses();
  if (!addrs) co_return std::nullopt;
  co_return addrs->guest;
}

boost::asio::awaitable<bool> forwards_on_loopback_only(sandbox::SandboxManager& manager, std::string sandbox_id) {
  auto lease = co_await manager.lease_shared(sandbox_id);
  // The test of the lease comes first because handle() needs one; a sandbox that is not live
  // answers false.
  co_return lease && driver::handle_as<driver::apple_virt::AppleVirtHandle>(lease->handle()) != nullptr;
}

boost::asio::awaitable<GuestEndpoint> get_guest_endpoint(sandbox::SandboxManager& manager, std::string sandbox_id,
                                                         std::uint16_t guest_port) {
  // Awaited first: g++ 12 miscompiles a co_await inside a braced initializer.
  std::string address = co_await get_sandbox_ip(manager, sandbox_id);
  GuestEndpoint out;
  out.address = std::move(address);
  out.port = guest_port;
  // With guest port 8080 forwarded from host port 49152, a loopback address gives 49152, while any
  // other address keeps 8080. A loopback sandbox without a mapping keeps the guest port too.
  if (out.address == "127.0.0.1" || out.address == "::1") {
    if (auto host = co_await get_host_port_for_guest(manager, sandbox_id, guest_port)) out.port = *host;
  }
  co_return out;
}

std::expected<std::uint16_t, std::error_code> allocate_host_port() {
  using boost::asio::ip::tcp;
  boost::asio::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  // Port 0 lets the kernel choose. Each step runs only if the one before succeeded, so ec still
  // holds the first error.
  if (!ec) acceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0), ec);
  if (ec) return std::unexpected(std::error_code(ec));
  // The chosen port is known only after the bind and must be read before the acceptor's destructor
  // closes the socket.
  auto local = acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(std::error_code(ec));
  return local.port();
}

}  // namespace kel_ctrl::proxy
