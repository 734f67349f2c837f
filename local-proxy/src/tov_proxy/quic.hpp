#pragma once
// The peer-to-peer stack under tov_proxy: an endpoint is one UDP socket with a fresh Ed25519
// identity; connections are QUIC (ngtcp2) with mutual TLS 1.3 (GnuTLS), each side's
// certificate carrying its endpoint key; streams are QUIC bidirectional streams.
//
// Everything of one endpoint runs on its strand (`Endpoint::executor`): stream reads and
// writes must be awaited from coroutines running there.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

#include "tov_proxy/ticket.hpp"

namespace tov_proxy {

namespace detail {
// The UDP payload size a connection to `remote` sends at: on a direct loopback path the
// loopback MTU's, which needs no probing; 0 elsewhere: the library's 1200-byte start, raised
// by its path MTU discovery.
std::size_t udp_payload_limit(const boost::asio::ip::udp::endpoint& remote, bool relayed);
struct Core;
struct Conn;
struct StreamState;
struct EndpointGuard;
struct ConnHandle;
}  // namespace detail

// Where an endpoint binds and which home relays it uses. `from_env` reads the development
// settings TOV_PROXY_RELAYS (comma-separated relay URLs; set but empty: none) and
// TOV_PROXY_BIND (UDP bind address, optionally with ":port"); unset, the build's default
// relays and the IPv6/IPv4 wildcard on a random port.
struct EndpointOptions {
  std::vector<std::string> relays;
  std::string bind = "[::]:0";
  // How long one dial attempt (one direct address, or the relay) may take.
  std::chrono::milliseconds dial_attempt{std::chrono::seconds(5)};
  static EndpointOptions from_env();
};

using Executor = boost::asio::strand<boost::asio::any_io_executor>;

// Buffers for chunks handed to `write_owned`: an empty one with room for `capacity` bytes,
// reusing one that the library, or `give_back_buffer`, returned on the calling thread.
std::string stream_buffer(std::size_t capacity);
void give_back_buffer(std::string&& buffer);

class SendStream {
 public:
  SendStream() = default;
  // Resolves once all of `data` is buffered for sending.
  boost::asio::awaitable<Result<void>> write_all(boost::asio::const_buffer data);
  // The same for a chunk the stream takes over whole, sparing the copy.
  boost::asio::awaitable<Result<void>> write_owned(std::string chunk);
  // A clean end of stream for the peer, after everything written so far.
  Result<void> finish();

 private:
  friend struct detail::Conn;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

class RecvStream {
 public:
  RecvStream() = default;
  // Bytes read into `into`; 0 at the peer's end of stream.
  boost::asio::awaitable<Result<std::size_t>> read_some(boost::asio::mutable_buffer into);
  // The oldest received bytes not yet read (at least one byte, at most a few hundred KiB) as
  // `into`, whose old contents are dropped: buffers are exchanged, not copied. 0 at the
  // peer's end of stream.
  boost::asio::awaitable<Result<std::size_t>> read_buffered(std::string& into);
  // The same without waiting: false when nothing is buffered (or the stream has ended).
  bool take_buffered(std::string& into);

 private:
  friend struct detail::Conn;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

class Connection {
 public:
  Connection() = default;
  EndpointId remote_id() const;
  boost::asio::awaitable<Result<std::pair<SendStream, RecvStream>>> accept_bi();
  boost::asio::awaitable<Result<std::pair<SendStream, RecvStream>>> open_bi();
  // Ends the connection at once (the peer sees it closed).
  void close();
  // Completes once the connection has closed, from either side; the reason.
  boost::asio::awaitable<std::string> closed() const;

 private:
  friend class Endpoint;
  std::shared_ptr<detail::ConnHandle> h_;
};

class Endpoint {
 public:
  Endpoint() = default;
  // Binds a new endpoint with a freshly generated key; `alpns` are the protocols it accepts
  // incoming connections for (none: it only dials).
  static boost::asio::awaitable<Result<Endpoint>> bind(EndpointOptions options, std::vector<std::string> alpns);

  Executor executor() const;
  EndpointId id() const;
  // Until a home relay has answered the handshake; at once without relays.
  boost::asio::awaitable<void> online();
  // The endpoint's current address: its key, home relay and direct addresses (the bound one,
  // or every interface address for a wildcard bind).
  EndpointAddr addr() const;
  // Direct addresses first, then the peer's home relay.
  boost::asio::awaitable<Result<Connection>> connect(EndpointAddr to, std::string alpn);
  // The next incoming connection that completed its handshake; fails once closed.
  boost::asio::awaitable<Result<Connection>> accept();
  void close();
  bool is_closed() const;

 private:
  static boost::asio::awaitable<Result<Connection>> dial(std::shared_ptr<detail::EndpointGuard> guard, EndpointAddr to,
                                                         std::string alpn);
  static boost::asio::awaitable<Result<Connection>> attempt(std::shared_ptr<detail::EndpointGuard> guard,
                                                            std::shared_ptr<detail::Conn> c, EndpointId id,
                                                            std::string alpn);
  static boost::asio::awaitable<Result<Connection>> next_incoming(std::shared_ptr<detail::EndpointGuard> guard);
  std::shared_ptr<detail::EndpointGuard> g_;
};

}  // namespace tov_proxy
