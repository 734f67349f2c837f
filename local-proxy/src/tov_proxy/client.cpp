/*
 * Dials a remote peer, opens a local TCP listener and carries each admitted local connection over
 * a stream of that one peer connection. The connect functions return a Client only once both the
 * peer connection and the listener are up. run or run_guarded then takes the Client over and
 * accepts in a loop, starting handle_client_connection as a separate coroutine for each socket.
 * These coroutines share the peer connection through copies of its handle, and each opens its own
 * stream before handing both ends to proxy_streams.
 */
#include "tov_proxy/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "result.hpp"
#include "tov_proxy/relay_codes.hpp"
#include "tov_proxy/server.hpp"

namespace tov_proxy {
namespace asio = boost::asio;
using asio::ip::tcp;
using kel_ctrl::general::fail;
using namespace asio::experimental::awaitable_operators;

namespace {
// Delivers the error code as part of the result, so a failed operation is tested with an if and
// does not throw.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<Result<std::shared_ptr<tcp::acceptor>>> listen_on(Executor ex, std::string host, std::uint16_t port) {
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
  if (rec) co_return fail(rec.message());
  if (results.empty()) co_return fail("could not resolve to any address");
  boost::system::error_code last;
  for (const auto& entry : results) {
    // A new acceptor for each address: one that failed halfway is closed when its pointer goes out
    // of scope.
    auto acc = std::make_shared<tcp::acceptor>(ex);
    boost::system::error_code ec;
    acc->open(entry.endpoint().protocol(), ec);
    // Each step runs only if the ones before it succeeded, so ec keeps the first failure for this
    // address.
    if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc->bind(entry.endpoint(), ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) co_return acc;
    last = ec;
  }
  co_return fail(last.message());
}
}  // namespace

asio::awaitable<Result<Client>> Client::connect_with_host(std::string connection, std::optional<std::string> relay_url,
                                                          std::string listen_host, std::uint16_t listen_port) {
  co_return co_await connect_with_options(std::move(connection), std::move(relay_url), std::move(listen_host),
                                          listen_port, EndpointOptions::from_env());
}

asio::awaitable<Result<Client>> Client::connect_with_options(std::string connection,
                                                             std::optional<std::string> relay_url,
                                                             std::string listen_host, std::uint16_t listen_port,
                                                             EndpointOptions options) {
  CO_TRY_ASSIGN(addr, co_await resolve_ticket(std::move(connection), std::move(relay_url)));
  std::vector<std::string> no_alpns;
  CO_TRY_ASSIGN(ep, co_await Endpoint::bind(std::move(options), std::move(no_alpns)));
  co_await ep.online();
  auto conn = co_await ep.connect(addr, std::string(kAlpn));
  if (!conn) co_return std::unexpected(std::move(conn).error().context("failed to connect to remote peer"));
  spdlog::info("tov_proxy: connected to remote peer remote={}", short_id(addr.id));
  // The local port opens only after the peer has answered, so a failed dial never leaves a port
  // that accepts connections it cannot serve.
  auto listener = co_await listen_on(ep.executor(), listen_host, listen_port);
  if (!listener) {
    co_return std::unexpected(
        std::move(listener).error().context(fmt::format("failed to bind to {}:{}", listen_host, listen_port)));
  }
  Client c;
  c.listener_ = std::move(*listener);
  c.connection_ = std::move(*conn);
  c.endpoint_ = std::move(ep);
  co_return c;
}

// After listening on port 0 this gives the port the system picked. It dereferences listener_, so
// the Client must come from one of the connect functions and not have been moved from.
tcp::endpoint Client::local_endpoint() const { return listener_->local_endpoint(); }

// Owns the Client for as long as the loop runs, which keeps the listener and endpoint alive. An
// empty filter admits everyone.
asio::awaitable<Result<void>> Client::serve(Client client, PeerFilter allow) {
  auto ex = client.endpoint_.executor();
  for (;;) {
    auto [ec, sock] = co_await client.listener_->async_accept(ex, kTuple);
    if (ec) co_return fail(ec.message());
    boost::system::error_code pec;
    auto peer = sock.remote_endpoint(pec);
    // The peer may be gone already, leaving no address to judge. With a filter set such a
    // connection is refused; without one it goes on.
    if (allow && (pec || !allow(peer.address()))) {
      spdlog::warn("tov_proxy: refused local TCP connection peer_addr={}", pec ? "?" : peer.address().to_string());
      sock.close(pec);
      continue;
    }
    spdlog::info("tov_proxy: accepted local TCP connection peer_addr={}:{}", peer.address().to_string(), peer.port());
    // Small replies go out as they come, as they would on the direct connection.
    sock.set_option(tcp::no_delay(true), pec);
    // Runs on its own, so a slow stream does not hold up the next accept. The result is dropped
    // here because the handler logs a failed open itself.
    asio::co_spawn(ex, handle_client_connection(client.connection_, std::move(sock)),
                   [](std::exception_ptr, Result<void>) {});
  }
}

// Starts the loop on the endpoint's executor, whichever executor the caller awaits from. That
// executor has to be fetched before client is moved away.
asio::awaitable<Result<void>> Client::run(Client client) {
  auto ex = client.endpoint_.executor();
  PeerFilter everyone;  // named: a converted temporary would reach the coroutine frame as a bitwise copy
  co_return co_await asio::co_spawn(ex, serve(std::move(client), std::move(everyone)), asio::use_awaitable);
}

// Races the accept loop against the end of the peer connection; the first to finish cancels the
// other. The handle is copied first because client moves into serve, and cancelling serve destroys
// that Client. A failed accept is returned as a value, so it ends the race as well.
asio::awaitable<Result<void>> Client::serve_until_closed(Client client, PeerFilter allow) {
  auto connection = client.connection_;
  auto ended = co_await (serve(std::move(client), std::move(allow)) || connection.closed());
  if (ended.index() == 0) co_return std::move(std::get<0>(ended));
  co_return fail(fmt::format("peer connection closed: {}", std::get<1>(ended)));
}

asio::awaitable<Result<void>> Client::run_guarded(Client client, PeerFilter allow) {
  auto ex = client.endpoint_.executor();
  co_return co_await asio::co_spawn(ex, serve_until_closed(std::move(client), std::move(allow)), asio::use_awaitable);
}

// Opening the stream races a timer, since a silent peer could otherwise keep the local client
// waiting. Once a stream is open the time limit no longer applies, and the connection lasts until
// proxy_streams returns.
asio::awaitable<Result<void>> handle_client_connection(Connection connection, tcp::socket socket) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, Client::open_timeout);
  auto opened = co_await (connection.open_bi() || timer.async_wait(kTuple));
  std::optional<kel_ctrl::general::Error> err;
  if (opened.index() == 1) {
    // The cast drops fractions: the default prints 15s, and a limit of 1500 ms would print 1s.
    err = kel_ctrl::general::Error(
        fmt::format("timed out opening bi-directional stream ({}s)",
                    std::chrono::duration_cast<std::chrono::seconds>(Client::open_timeout).count()));
  } else if (auto& r = std::get<0>(opened); !r) {
    err = std::move(r).error().context("failed to open bi-directional stream");
  }
  // Both failures end here: the local socket is closed so its client sees the end at once, and the
  // error is logged because serve discards the result.
  if (err) {
    boost::system::error_code ec;
    socket.close(ec);
    spdlog::error("tov_proxy: client proxy error: {}", err->joined());
    co_return std::unexpected(std::move(*err));
  }
  // With err empty, the stream side won the race and holds a value, so both accesses are valid.
  auto pair = std::move(std::get<0>(opened)).value();
  co_await proxy_streams(std::move(pair.first), std::move(pair.second), std::move(socket));
  co_return Result<void>{};
}

}  // namespace tov_proxy
