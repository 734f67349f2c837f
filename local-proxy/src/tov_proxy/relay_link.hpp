#pragma once
// An endpoint's link to its home relay: one TCP connection (HTTP/1.1 upgrade to
// "tov-relay"), the endpoint key proven by signing the relay's challenge, then frames that
// carry QUIC datagrams addressed by endpoint key. Reconnects after a loss; until the first
// handshake completes a warning is logged each minute.
//
// Frames: type (1 byte), payload length (4 bytes, big-endian), payload.
//   relay -> endpoint  1 challenge (32 random bytes)   3 welcome (empty)
//                      5 datagram (sender key 32 bytes, datagram)
//   endpoint -> relay  2 proof (key 32 bytes, Ed25519 signature over "tov-relay challenge" + challenge)
//                      4 datagram (receiver key 32 bytes, datagram)
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include "tov_proxy/ticket.hpp"

namespace tov_proxy {

class RelayLink : public std::enable_shared_from_this<RelayLink> {
 public:
  using Sign = std::function<Result<std::string>(std::string_view)>;
  using Deliver = std::function<void(const EndpointId&, std::string)>;
  using Online = std::function<void()>;

  static std::shared_ptr<RelayLink> start(boost::asio::strand<boost::asio::any_io_executor> strand, std::string url,
                                          EndpointId id, Sign sign, Deliver deliver, Online on_online);
  // Dropped while the link is down (QUIC retransmits).
  void send(const EndpointId& to, std::string datagram);
  void close();

  // How often the wait for the first handshake is reported (tests shorten it).
  static inline std::chrono::milliseconds warn_every{std::chrono::minutes(1)};

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace tov_proxy
