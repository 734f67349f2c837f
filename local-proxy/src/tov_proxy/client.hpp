#pragma once
// The connecting side of tov_proxy: a local TCP port whose every connection becomes one
// stream of a single peer connection to a remote Server.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tov_proxy/quic.hpp"

namespace tov_proxy {

// Which local peers a listener serves; a connection from any other address is closed unserved.
using PeerFilter = std::function<bool(const boost::asio::ip::address&)>;

class Client {
 public:
  static boost::asio::awaitable<Result<Client>> connect_with_host(std::string connection,
                                                                  std::optional<std::string> relay_url,
                                                                  std::string listen_host, std::uint16_t listen_port);
  static boost::asio::awaitable<Result<Client>> connect_with_options(std::string connection,
                                                                     std::optional<std::string> relay_url,
                                                                     std::string listen_host, std::uint16_t listen_port,
                                                                     EndpointOptions options);
  // Serves local connections until accepting one fails; returns that error.
  static boost::asio::awaitable<Result<void>> run(Client client);
  // Like run, for the peers `allow` admits only, and ending (listener closed) as soon as the peer
  // connection has closed: every later connection would fail, and the caller may dial again.
  static boost::asio::awaitable<Result<void>> run_guarded(Client client, PeerFilter allow);

  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // How long opening a stream may take (tests shorten it).
  static inline std::chrono::milliseconds open_timeout{std::chrono::seconds(15)};

 private:
  static boost::asio::awaitable<Result<void>> serve(Client client, PeerFilter allow);
  static boost::asio::awaitable<Result<void>> serve_until_closed(Client client, PeerFilter allow);
  std::shared_ptr<boost::asio::ip::tcp::acceptor> listener_;
  Connection connection_;
  Endpoint endpoint_;
};

boost::asio::awaitable<Result<void>> handle_client_connection(Connection connection, boost::asio::ip::tcp::socket socket);

}  // namespace tov_proxy
