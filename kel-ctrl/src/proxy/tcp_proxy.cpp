/*
 * Listens on a host port and copies raw bytes between each accepted connection and one fixed
 * target. The endpoint form of run_tcp_proxy binds and hands its acceptor to the other form, whose
 * loop starts a detached proxy_tcp_connection per client. That coroutine connects upstream and
 * runs copy_one_way in both directions until both have ended or one has failed. The two directions
 * share two sockets, so each connection runs on its own strand.
 */
#include "proxy/tcp_proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "error.hpp"
#include "runtime/executor.hpp"
#include "runtime/splice.hpp"
#include "runtime/no_throw.hpp"

namespace kel_ctrl::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

using runtime::kNoThrow;

// An IPv6 address contains colons itself, so brackets keep the port apart, as in [::1]:80.
std::string endpoint_text(const tcp::endpoint& e) {
  if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

// One direction, moved in the kernel; throws on a failure so that the other direction is
// cancelled with it.
asio::awaitable<void> copy_one_way(tcp::socket& from, tcp::socket& to) {
  auto moved = co_await runtime::splice_between(from, to, std::nullopt, std::chrono::milliseconds(0));
  if (moved.error) throw boost::system::system_error(moved.error);
  boost::system::error_code ignored;
  // Passes the end of stream on while the other direction keeps running, so a client that has
  // finished sending can still receive its answer. The error is ignored because the peer may
  // already be gone.
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

asio::awaitable<Result<void>> proxy_tcp_connection(tcp::socket client, tcp::endpoint target, std::string sandbox_id,
                                                   std::uint16_t port) {
  boost::system::error_code pec;
  // The client may have disconnected already; the error code form keeps that from throwing over a
  // log line.
  auto peer = client.remote_endpoint(pec);
  spdlog::debug("TCP proxy connection: {} -> {} (sandbox {}:{})", pec ? std::string("unknown") : endpoint_text(peer),
                endpoint_text(target), sandbox_id, port);

  // Uses the client's executor, so handlers of both sockets run on the same strand.
  tcp::socket upstream(client.get_executor());
  auto [cec] = co_await upstream.async_connect(target, kNoThrow);
  if (cec)
    co_return std::unexpected(
        AppError::proxy_error(fmt::format("Failed to connect to {}: {}", endpoint_text(target), cec.message())));

  using namespace asio::experimental::awaitable_operators;
  try {
    // The && operator waits for both copies, and an exception from one cancels the other. That is
    // why copy_one_way throws where the rest of this code returns errors.
    co_await (copy_one_way(client, upstream) && copy_one_way(upstream, client));
  } catch (const boost::system::system_error& e) {
    co_return std::unexpected(AppError::proxy_error(fmt::format("TCP proxy copy: {}", e.code().message())));
  }
  co_return Result<void>{};
}

asio::awaitable<void> run_tcp_proxy(tcp::endpoint listen, tcp::endpoint target, std::string sandbox_id,
                                    std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(listen.protocol(), ec);
  // Lets the port be bound again while old connections on it are still in TIME_WAIT. It has to be
  // set before bind to have an effect.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(listen, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    spdlog::error("TCP proxy failed to bind {} for sandbox {}:{}: {}", endpoint_text(listen), sandbox_id, port,
                  ec.message());
    co_return;
  }
  co_await run_tcp_proxy(std::move(acceptor), target, std::move(sandbox_id), port);
}

asio::awaitable<void> run_tcp_proxy(tcp::acceptor acceptor, tcp::endpoint target, std::string sandbox_id,
                                    std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  // Connections run beside the listener, not on its strand.
  auto base = runtime::without_strand(ex);
  boost::system::error_code ec;
  auto listen = acceptor.local_endpoint(ec);
  spdlog::info("TCP proxy listening on {} -> {} for sandbox {}:{}", endpoint_text(listen), endpoint_text(target),
               sandbox_id, port);

  for (;;) {
    // Each connection gets a strand of its own: its two copy directions share the sockets.
    tcp::socket conn(asio::make_strand(base));
    auto [aec] = co_await acceptor.async_accept(conn, kNoThrow);
    auto cs = co_await asio::this_coro::cancellation_state;
    // Tested before aec, because a cancelled accept also reports an error and would otherwise be
    // logged as a failure.
    if (cs.cancelled() != asio::cancellation_type::none) co_return;  // aborted by the owner
    if (aec) {
      spdlog::error("TCP proxy accept error: {}", aec.message());
      continue;
    }
    // Fetched before the call, since conn is moved in another argument of co_spawn and the order
    // of evaluating arguments is unspecified.
    auto conn_ex = conn.get_executor();
    // The lambda takes parameters instead of captures: parameters are copied into the coroutine
    // frame, while captures would die with the temporary lambda.
    asio::co_spawn(
        conn_ex,
        [](tcp::socket s, tcp::endpoint t, std::string id, std::uint16_t p) -> asio::awaitable<void> {
          auto done = co_await proxy_tcp_connection(std::move(s), t, std::move(id), p);
          if (!done) spdlog::error("TCP proxy connection error: {}", done.error().message());
        }(std::move(conn), target, sandbox_id, port),
        asio::detached);
  }
}

}  // namespace kel_ctrl::proxy
