/*
 * Decides readiness by opening a TCP connection and watching for a moment what becomes of it. Each
 * round of probe_tcp_readiness gets a socket from connect_bounded and hands it to holds_open, and
 * a yes from both ends the loop early. Network errors travel as values rather than exceptions,
 * which the races against the timers depend on. Nothing is shared between calls, so several probes
 * can run side by side.
 */
#include "proxy/readiness.hpp"

#include <cerrno>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "runtime/no_throw.hpp"
#include "runtime/sleep.hpp"

namespace kel_ctrl::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

using runtime::kNoThrow;

// Splits "host:port" ("[v6]:port" too) for the resolver.
bool split_address(const std::string& address, std::string& host, std::string& port) {
  // The last colon separates the port, so the colons of an IPv6 host stay with the host:
  // "[::1]:80" gives "[::1]" and "80", and the brackets then come off because the resolver takes
  // the bare address.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return true;
}

// The outcome of one connect: without a socket, timed_out tells a peer that stayed silent from a
// failure, whose reason is in error.
struct Connected {
  std::optional<tcp::socket> socket;
  boost::system::error_code error;  // set when not connected and not timed out
  bool timed_out = false;
};

asio::awaitable<Connected> connect_bounded(const std::string& address, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  Connected out;
  std::string host, port;
  if (!split_address(address, host, port)) {
    out.error = asio::error::invalid_argument;
    co_return out;
  }
  tcp::resolver resolver(ex);
  // Resolving happens before the timer is armed, so the limit covers the connect alone.
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, kNoThrow);
  if (rec) {
    out.error = rec;
    co_return out;
  }
  tcp::socket socket(ex);
  asio::steady_timer timer(ex, limit);
  // The first operation to finish wins and the other is cancelled. A refused connect also counts
  // as finished because its error is a value; had it thrown, the operator would go on waiting for
  // the timer and report a timeout instead.
  auto won = co_await (asio::async_connect(socket, endpoints, kNoThrow) || timer.async_wait(kNoThrow));
  if (won.index() == 1) {
    out.timed_out = true;
    co_return out;
  }
  auto [cec, endpoint] = std::get<0>(won);
  if (cec) {
    out.error = cec;
    co_return out;
  }
  out.socket.emplace(std::move(socket));
  co_return out;
}

// Stays open through the wait, or delivers a byte: ready. Closed or failed: not ready.
asio::awaitable<bool> holds_open(tcp::socket& socket, std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  // Waiting for readability consumes nothing, and a close by the peer makes the socket readable
  // too. Winning this race therefore does not yet mean data, and the read below has to tell the
  // two apart.
  auto won = co_await (socket.async_wait(tcp::socket::wait_read, kNoThrow) || timer.async_wait(kNoThrow));
  if (won.index() == 1) co_return true;
  auto [wec] = std::get<0>(won);
  if (wec) co_return false;
  boost::system::error_code ec;
  // Without non-blocking mode a wakeup with nothing to read would block the thread in read_some;
  // this way it comes back as would_block, which means the connection is still open.
  socket.non_blocking(true, ec);
  char byte;
  auto n = socket.read_some(asio::buffer(&byte, 1), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) co_return true;
  if (ec) co_return false;  // end of stream, reset, ...
  co_return n == 1;
}

// The number is added for operating system errors only, since a resolver error has its own
// category and its value is no errno.
std::string os_message(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category())
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  return ec.message();
}

}  // namespace

std::string_view io_error_kind(const boost::system::error_code& ec) {
  // The cases below are errno values and mean nothing in another category, so a failed name lookup
  // ends here. An address without a colon carries invalid_argument and is logged as
  // "InvalidInput".
  if (ec.category() != boost::system::system_category()) return "Uncategorized";
  switch (ec.value()) {
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case ECONNABORTED: return "ConnectionAborted";
    case EHOSTUNREACH: return "HostUnreachable";
    case ENETUNREACH: return "NetworkUnreachable";
    case ENETDOWN: return "NetworkDown";
    case ETIMEDOUT: return "TimedOut";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case EINVAL: return "InvalidInput";
    case EPERM:
    case EACCES: return "PermissionDenied";
    case EINTR: return "Interrupted";
    default: return "Uncategorized";
  }
}

asio::awaitable<bool> probe_tcp_readiness(std::string address, std::uint32_t attempts, ProbeTimings timings) {
  for (std::uint32_t n = 1; n <= attempts; ++n) {
    auto conn = co_await connect_bounded(address, timings.connect_timeout);
    if (!conn.socket) {
      if (conn.timed_out) {
        spdlog::debug("TCP readiness probe: connect to {} timed out after {}ms (attempt {}/{})", address,
                      timings.connect_timeout.count(), n, attempts);
      } else {
        spdlog::warn("TCP readiness probe: connect to {} returned error (attempt {}/{}): {} - {}", address, n, attempts,
                     io_error_kind(conn.error), os_message(conn.error));
      }
      // No pause follows the last failed connect. With the default timings, three attempts that
      // all time out take about 3 * 500 + 2 * 1000 = 3500 ms, not counting name resolution.
      if (n < attempts) co_await runtime::sleep_for(timings.retry_delay);
      continue;
    }
    if (co_await holds_open(*conn.socket, timings.readable_wait)) {
      if (n == 1) {
        spdlog::debug("TCP readiness probe: service on {} ready on first attempt", address);
      } else {
        spdlog::info("TCP readiness probe: service on {} ready after {} attempts", address, n);
      }
      co_return true;
    }
    spdlog::warn(
        "TCP readiness probe: {} reachable but connection was reset (attempt {}/{}) - QEMU hostfwd accepted but guest "
        "service not ready",
        address, n, attempts);
    // The connection stays open through the pause, also after the last attempt.
    co_await runtime::sleep_for(timings.retry_delay);
  }
  spdlog::warn("TCP readiness probe: FAILED - service on {} never became ready after {} attempts", address, attempts);
  co_return false;
}

}  // namespace kel_ctrl::proxy
