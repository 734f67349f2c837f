#pragma once
// Starting the host-port forward of one proxy entry: a loopback listener whose connections are
// copied to the sandbox's address and guest port, kept in the manager's forward map under the
// entry's subdomain.
#include <cstdint>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "result.hpp"
#include "sandbox/manager.hpp"

namespace kel_ctrl::proxy {

// A listener on 127.0.0.1:`port` (0: any free one), or the system's error text.
std::expected<boost::asio::ip::tcp::acceptor, std::string> bind_forward_listener(
    const boost::asio::any_io_executor& ex, std::uint16_t port);

// Where a forward to the sandbox's `guest_port` connects: its guest address (loopback for
// host-process sandboxes). InvalidRequest "Invalid target addr: ..." when that is no address.
boost::asio::awaitable<Result<boost::asio::ip::tcp::endpoint>> forward_target(sandbox::SandboxManager& manager,
                                                                              std::string sandbox_id,
                                                                              std::uint16_t guest_port);

// Serves `acceptor` as the forward of `subdomain` to `target`, on the caller's executor; a
// forward the subdomain had before is stopped.
boost::asio::awaitable<void> start_port_forward(sandbox::SandboxManager& manager, std::string subdomain,
                                                boost::asio::ip::tcp::acceptor acceptor,
                                                boost::asio::ip::tcp::endpoint target, std::string sandbox_id,
                                                std::uint16_t guest_port);

// Whether the forward map holds a running forward for `subdomain`.
boost::asio::awaitable<bool> has_port_forward(sandbox::SandboxManager& manager, const std::string& subdomain);

}  // namespace kel_ctrl::proxy
