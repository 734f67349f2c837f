// The TCP port proxy between loopback sockets: bytes both ways with half-close, an unreachable
// target, a port already taken, and an abort that spares the connections already forwarded.
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "proxy/port_proxies.hpp"
#include "proxy/lookups.hpp"
#include "proxy/tcp_proxy.hpp"
#include "support/run_awaitable.hpp"

namespace kel_ctrl::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Runs the TCP proxy between a scripted loopback app and test clients that share one io_context. A
// client connects through the proxy, sends its bytes, half-closes and collects the answer until
// the end of the stream, while the app answers only once it has seen the client's end of stream.
// An answer therefore proves that the proxy passes on the half-close and keeps the other direction
// open. With this completion token, errors come back as values, so an expected end of stream or
// refused connection does not throw.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

// Reads everything the client sends until its end of stream, then answers "got:<bytes>" and closes.
struct ReplyAfterEof {
  tcp::acceptor acceptor;
  // Port 0 lets the system choose a free port, which endpoint() then reports. The accept loop
  // holds `this`, so the object must stay in place for as long as the io_context runs.
  explicit ReplyAfterEof(asio::io_context& io) : acceptor(io, loopback(0)) {
    asio::co_spawn(io, [this]() -> asio::awaitable<void> {
      for (;;) {
        auto [ec, s] = co_await acceptor.async_accept(kNoThrow);
        if (ec) co_return;
        // The lambda captures nothing and takes the socket as a parameter, which moves it into the
        // coroutine's own frame. A capture would be gone once the temporary lambda is destroyed.
        asio::co_spawn(acceptor.get_executor(), [](tcp::socket s) -> asio::awaitable<void> {
          std::string in;
          // Reading into a growing buffer ends only with an error, normally end of stream. The
          // error is ignored and `in` keeps all that arrived.
          auto [rec, n] = co_await asio::async_read(s, asio::dynamic_buffer(in), kNoThrow);
          std::string out = "got:" + in;
          co_await asio::async_write(s, asio::buffer(out), kNoThrow);
        }(std::move(s)), asio::detached);
      }
    }, asio::detached);
  }
  tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }
};

// A connection to the proxy, retried while its task has not bound yet.
asio::awaitable<tcp::socket> connect_when_listening(std::uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  // Up to 200 attempts with pauses of 10 ms give the proxy about two seconds to bind. If all fail,
  // the socket comes back closed.
  for (int i = 0; i < 200; ++i) {
    auto [ec] = co_await s.async_connect(loopback(port), kNoThrow);
    if (!ec) break;
    // Closing drops the failed socket; the next async_connect opens a new one.
    s.close();
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
    co_await t.async_wait(kNoThrow);
  }
  co_return s;
}

// Connects to the proxy, sends `text`, half-closes and reads the answer to its end.
asio::awaitable<std::string> exchange(std::uint16_t port, std::string text) {
  auto s = co_await connect_when_listening(port);
  co_await asio::async_write(s, asio::buffer(text), kNoThrow);
  // Ends only the sending side, so the answer can still be read. This form throws if the
  // connection was never made.
  s.shutdown(tcp::socket::shutdown_send);
  std::string in;
  co_await asio::async_read(s, asio::dynamic_buffer(in), kNoThrow);
  co_return in;
}

// Returns 0 after recording a failure. The port has no listener, so a test can have the proxy bind
// it or use it as a dead target.
std::uint16_t free_port() {
  auto p = allocate_host_port();
  EXPECT_TRUE(p);
  return p.value_or(0);
}

TEST(TcpProxy, CopiesBothWaysThroughAHalfClose) {
  asio::io_context io;
  ReplyAfterEof app(io);
  auto port = free_port();
  auto task = spawn_abortable(io.get_executor(), run_tcp_proxy(loopback(port), app.endpoint(), "sb-1", 8000), "proxy");
  std::string big(100'000, 'x');  // more than one copy buffer
  EXPECT_EQ(test::run_awaitable(io, exchange(port, "hello")), "got:hello");
  EXPECT_EQ(test::run_awaitable(io, exchange(port, big)), "got:" + big);
  task.abort();
}

TEST(TcpProxy, UnreachableTargetClosesTheClient) {
  asio::io_context io;
  auto port = free_port();
  auto dead = free_port();
  auto task = spawn_abortable(io.get_executor(), run_tcp_proxy(loopback(port), loopback(dead), "sb-1", 8000), "proxy");
  // The client's own connect succeeds, because the proxy accepts before the target fails; the
  // client then sees an end without any bytes.
  EXPECT_EQ(test::run_awaitable(io, exchange(port, "anyone?")), "");
  // Calling the connection step directly exposes the error, which a client of the listener cannot
  // see.
  auto direct = test::run_awaitable(io, proxy_tcp_connection(tcp::socket(io), loopback(dead), "sb-1", 8000));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().kind(), AppError::Kind::ProxyError);
  EXPECT_NE(direct.error().message().find("Proxy error: Failed to connect to 127.0.0.1:" + std::to_string(dead)),
            std::string::npos)
      << direct.error().message();
  task.abort();
}

TEST(TcpProxy, PortInUseEndsTheTask) {
  asio::io_context io;
  // Holds the port for the whole test, so the proxy's bind fails and the target on port 1 is never
  // tried.
  tcp::acceptor taken(io, loopback(0));
  auto task = spawn_abortable(io.get_executor(),
                              run_tcp_proxy(taken.local_endpoint(), loopback(1), "sb-1", 8000), "proxy");
  test::run_until(io, [&] { return task.is_finished(); });
  EXPECT_TRUE(task.is_finished());
}

TEST(TcpProxy, AbortStopsNewConnectionsOnly) {
  asio::io_context io;
  ReplyAfterEof app(io);
  auto port = free_port();
  auto task = spawn_abortable(io.get_executor(), run_tcp_proxy(loopback(port), app.endpoint(), "sb-1", 8000), "proxy");

  // A connection through the proxy, open when the abort comes.
  auto opened = test::run_awaitable(io, [port]() -> asio::awaitable<std::optional<tcp::socket>> {
    auto s = co_await connect_when_listening(port);
    // No half-close follows, so the app goes on waiting and the connection is still in use when
    // the abort comes.
    co_await asio::async_write(s, asio::buffer(std::string("before")), kNoThrow);
    co_return std::move(s);
  }());
  ASSERT_TRUE(opened);
  tcp::socket& open = *opened;
  task.abort();
  // The task ends only while the context runs, so it is driven here until the abort has taken
  // effect.
  test::run_until(io, [&] { return task.is_finished(); });
  ASSERT_TRUE(task.is_finished());

  auto answer = test::run_awaitable(io, [&]() -> asio::awaitable<std::string> {
    co_await asio::async_write(open, asio::buffer(std::string("-abort")), kNoThrow);
    open.shutdown(tcp::socket::shutdown_send);
    std::string in;
    co_await asio::async_read(open, asio::dynamic_buffer(in), kNoThrow);
    co_return in;
  }());
  // Both parts in one answer show that the same connection carried bytes before and after the
  // abort.
  EXPECT_EQ(answer, "got:before-abort");

  // A single plain connect: connect_when_listening would retry for two seconds and hide the error
  // code.
  auto refused = test::run_awaitable(io, [port]() -> asio::awaitable<boost::system::error_code> {
    tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect(loopback(port), kNoThrow);
    co_return ec;
  }());
  EXPECT_EQ(refused, asio::error::connection_refused);
}

}  // namespace
}  // namespace kel_ctrl::proxy
