#pragma once
// The serving side of tov_proxy: one local TCP service (host and port) made reachable through
// a peer endpoint; each bidirectional stream a remote client opens becomes one TCP connection.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tov_proxy/quic.hpp"

namespace tov_proxy {

inline constexpr std::string_view kAlpn = "tov-proxy/tcp/0";

struct ProxyHandler {
  std::string target_host;
  std::uint16_t target_port = 0;
  std::string debug() const;
  // Serves the streams of one incoming connection until accepting a stream fails.
  boost::asio::awaitable<Result<void>> accept(Connection connection) const;
};

class Router;

class Server {
 public:
  static boost::asio::awaitable<Result<Server>> start_with_host(std::string target_host, std::uint16_t target_port,
                                                                std::optional<std::string> relay_url);
  // The start's options in place of the environment's (tests, benchmarks).
  static boost::asio::awaitable<Result<Server>> start_with_options(std::string target_host, std::uint16_t target_port,
                                                                   std::optional<std::string> relay_url,
                                                                   EndpointOptions options);
  const std::string& connection_url() const { return connection_url_; }
  // The endpoint's address as a fresh ticket (registered anew with the relay when one is set).
  boost::asio::awaitable<Result<std::string>> current_connection_url() const;
  // A second call, or a call after the first finished, succeeds at once.
  boost::asio::awaitable<Result<void>> shutdown();

 private:
  std::string connection_url_;
  std::optional<std::string> relay_url_;
  std::shared_ptr<Router> router_;
};

boost::asio::awaitable<Result<void>> handle_server_stream(SendStream send, RecvStream recv, std::string target_host,
                                                          std::uint16_t target_port);

// Copies both ways until both directions end; each side's end of input is passed on as it
// happens (stream finished, socket's sending side shut down). Logs the outcome.
boost::asio::awaitable<void> proxy_streams(SendStream send, RecvStream recv, boost::asio::ip::tcp::socket socket);

// Connects to host:port trying each resolved address (a loopback IPv4 target from
// kTunnelSourceAddress); "could not resolve to any address" when there is none.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_target(Executor ex, std::string host,
                                                                            std::uint16_t port);

}  // namespace tov_proxy
