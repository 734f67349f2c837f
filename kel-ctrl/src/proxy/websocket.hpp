#pragma once
// The WebSocket half of forwarding: both opening handshakes are ours, so the app sees the
// client's own key and offers, the client hears the app's choices (subprotocol and extensions),
// and the relay passes frames through unchanged.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kel_ctrl::proxy {

// Sec-WebSocket-Accept for a key: Base64 of SHA-1 over the key and the protocol's GUID.
std::string websocket_accept(std::string_view key);

// Relays frames between the client (whose 101 has been written) and the app (whose 101 has been
// read) until either side ends; `*_pending` are bytes already read from that side. A side that
// ends without a close frame gets one sent to the other; reserved bits while no extension was
// negotiated, an unmasked frame from the client or a masked one from the app close both sides
// with 1002.
boost::asio::awaitable<void> websocket_relay(boost::asio::ip::tcp::socket app, std::string app_pending,
                                             boost::asio::ip::tcp::socket client, std::string client_pending,
                                             std::string sandbox_id, bool extension_negotiated);

}  // namespace kel_ctrl::proxy
