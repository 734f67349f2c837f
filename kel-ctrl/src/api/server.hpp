#pragma once
// The HTTP/1.1 server of the API: one task per connection, keep-alive, bodies read on demand
// under each route's limit.
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "api/app.hpp"
#include "result.hpp"

namespace kel_ctrl::runtime {
class IoShards;
}

namespace kel_ctrl::api {

// Local endpoints of connections that a tunnel (peer-to-peer proxy, relay) opened to the API
// on behalf of a remote caller. The tunnel binds its socket, adds the endpoint, connects, and
// removes it once the connection ends; the server never treats such a peer as loopback.
class TunnelledPeers {
 public:
  void add(const boost::asio::ip::tcp::endpoint& ep);
  void remove(const boost::asio::ip::tcp::endpoint& ep);
  bool contains(const boost::asio::ip::tcp::endpoint& ep) const;

 private:
  mutable std::mutex mu_;
  std::set<boost::asio::ip::tcp::endpoint> endpoints_;
};

struct ServerOptions {
  std::shared_ptr<TunnelledPeers> tunnelled;
  // A connection that sends nothing for this long is closed.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  // Where connections run: each on one of these one-thread contexts in turn (the daemon's), or
  // when none, each on a strand of the acceptor's executor.
  runtime::IoShards* shards = nullptr;
};

// Accepts until the acceptor is closed or the task is cancelled; every connection runs in a
// task of its own on the acceptor's executor.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor& acceptor, std::shared_ptr<const App> app,
                                   ServerOptions options = {});

// Serves one connection to its end; run it on a strand (or a one-thread context). A tunnel
// that hands over a socket in-process passes a peer marked tunnelled.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const App> app,
                                              PeerInfo peer, ServerOptions options = {});

// Binds `bind_address`:`port` (port 0: any), logs and prints the bound port, starts the
// back-end-server registration and serves until serving fails; the error says why.
boost::asio::awaitable<Result<void>> start_api_server_with_state(ApiState state, std::uint16_t port,
                                                                 std::string bind_address);

// The daemon's API task: the state of `ApiState::new_with_manager`, the daemon's user-token
// lock as its cloud bearer, then `start_api_server_with_state` on all IPv4 interfaces.
boost::asio::awaitable<Result<void>> start_api_server_with_manager_and_bearer(sandbox::SandboxManager manager,
                                                                              std::uint16_t port,
                                                                              std::shared_ptr<SharedUserToken> bearer);

// "Unauthorized" for 401 and so on; empty for a status without a standard phrase.
std::string_view reason_phrase(unsigned status);

}  // namespace kel_ctrl::api
