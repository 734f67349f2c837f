#pragma once
// How the host reaches a live sandbox: its guest SSH port, its guest address and the host port
// its back end maps to a guest port; and a free loopback port for a new forward. The queries see
// only live handles under the exact id (no slug, nothing rebuilt from disk).
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "result.hpp"
#include "sandbox/manager.hpp"

namespace kel_ctrl::proxy {

// SandboxNotFound without a live handle; InternalError "Sandbox has no SSH port".
boost::asio::awaitable<Result<std::uint16_t>> get_ssh_port(sandbox::SandboxManager& manager, std::string sandbox_id);
// The guest address of the live handle, else "127.0.0.1"; never fails.
boost::asio::awaitable<std::string> get_sandbox_ip(sandbox::SandboxManager& manager, std::string sandbox_id);
// The host port at which `guest_port` is dialled: an Apple VM's loopback forward (made now when
// there is none yet), else the first mapping for it in the handle's order (host port 0 included).
boost::asio::awaitable<std::optional<std::uint16_t>> get_host_port_for_guest(sandbox::SandboxManager& manager,
                                                                             std::string sandbox_id,
                                                                             std::uint16_t guest_port);
// The guest address of the live handle; none without a handle or an address.
boost::asio::awaitable<std::optional<std::string>> get_sandbox_address(sandbox::SandboxManager& manager,
                                                                       std::string sandbox_id);
// Where this host dials a guest port: a sandbox reached through loopback at the host port that
// forwards to it, any other at its own address and the guest port.
struct GuestEndpoint {
  std::string address;
  std::uint16_t port = 0;
};
boost::asio::awaitable<GuestEndpoint> get_guest_endpoint(sandbox::SandboxManager& manager, std::string sandbox_id,
                                                         std::uint16_t guest_port);
// Whether the handle's host ports listen on loopback alone (an Apple VM's forwards), so that no
// other network's address of this host reaches them.
boost::asio::awaitable<bool> forwards_on_loopback_only(sandbox::SandboxManager& manager, std::string sandbox_id);
// Binds 127.0.0.1:0 and releases it at once: the port is free now, not reserved.
std::expected<std::uint16_t, std::error_code> allocate_host_port();

}  // namespace kel_ctrl::proxy
