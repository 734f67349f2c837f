#pragma once
// Which local user opened the other end of a loopback TCP connection.
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace kel_ctrl::api {

// The uid owning the socket whose own end is `peer` and whose far end is `server` (the local
// end of the accepted connection), from the kernel's socket tables: one NETLINK_SOCK_DIAG
// query, or /proc/net/tcp{,6} where that interface is missing. Empty when no open socket
// matches, including one already closed by its process (the kernel no longer reports its owner).
// Never waits: the kernel answers the query before the send returns.
std::optional<std::uint32_t> loopback_socket_owner(const boost::asio::ip::tcp::endpoint& peer,
                                                   const boost::asio::ip::tcp::endpoint& server);

// The owner column of the /proc/net/tcp{,6} row with these ends, read from `table` (the file's
// text); empty when no row matches or the row's socket is closed (inode 0).
std::optional<std::uint32_t> owner_from_proc_table(std::string_view table, const boost::asio::ip::tcp::endpoint& peer,
                                                   const boost::asio::ip::tcp::endpoint& server);

}  // namespace kel_ctrl::api
