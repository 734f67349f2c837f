#pragma once
// Raw TCP port proxy: a listener on the host that copies every accepted connection, both ways
// and byte for byte, to one fixed address of a sandbox.
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "result.hpp"

namespace kel_ctrl::proxy {

// Binds `listen` and forwards each connection in a task of its own until the calling task is
// cancelled; returns at once when the bind fails. Connections already forwarded outlive it.
boost::asio::awaitable<void> run_tcp_proxy(boost::asio::ip::tcp::endpoint listen,
                                           boost::asio::ip::tcp::endpoint target, std::string sandbox_id,
                                           std::uint16_t port);
// The same over a listener the caller already bound and set listening: the port is never let
// go between choosing it and serving it.
boost::asio::awaitable<void> run_tcp_proxy(boost::asio::ip::tcp::acceptor acceptor,
                                           boost::asio::ip::tcp::endpoint target, std::string sandbox_id,
                                           std::uint16_t port);

// One accepted connection: connects to `target` and copies until both directions ended (an
// end of stream on one side shuts down the sending half of the other). ProxyError on failure.
boost::asio::awaitable<Result<void>> proxy_tcp_connection(boost::asio::ip::tcp::socket client,
                                                          boost::asio::ip::tcp::endpoint target,
                                                          std::string sandbox_id, std::uint16_t port);

}  // namespace kel_ctrl::proxy
