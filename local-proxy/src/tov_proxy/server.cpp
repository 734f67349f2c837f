#include "tov_proxy/server.hpp"

#include <array>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "result.hpp"
#include "runtime/whole_writes.hpp"
#include "tov_proxy/relay_codes.hpp"
#include "tov_proxy/tunnel_source.hpp"

namespace tov_proxy {
namespace asio = boost::asio;
using asio::ip::tcp;
using kel_ctrl::general::fail;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Reads from a local TCP connection fill up to kReadBuffers buffers of kReadChunk bytes at once:
// fewer reads, and the sender is acknowledged (and woken) less often. Large pieces travel on
// without a copy.
constexpr std::size_t kReadChunk = 256 * 1024;
constexpr std::size_t kReadBuffers = 4;

// What escaped a task, as text.
std::string failure_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

void log_spawn_failure(std::exception_ptr e) {
  if (!e) return;
  spdlog::error("tov_proxy: task failed: {}", failure_text(e));
}
}  // namespace

// The protocol router: the endpoint and its accept loop. Releasing the last reference closes
// the endpoint, which ends the loop.
class Router {
 public:
  explicit Router(Endpoint ep) : endpoint(std::move(ep)), done_signal(endpoint.executor(), asio::steady_timer::time_point::max()) {}
  ~Router() { endpoint.close(); }
  Endpoint endpoint;
  ProxyHandler handler;
  bool shut_down = false;
  bool done = false;
  std::optional<Error> failure;
  asio::steady_timer done_signal;
};

namespace {
asio::awaitable<void> accept_loop(std::shared_ptr<Router> r) {
  // The loop holds the endpoint handle only through the router it was given; a weak hold is
  // not needed because the router closes the endpoint when released or shut down.
  Endpoint ep = r->endpoint;
  ProxyHandler handler = r->handler;
  r.reset();
  for (;;) {
    auto conn = co_await ep.accept();
    if (!conn) break;
    asio::co_spawn(ep.executor(), handler.accept(std::move(*conn)), [](std::exception_ptr e, Result<void>) {
      log_spawn_failure(e);
    });
  }
}

// The accept loop ended, by returning or by failing; a failure is kept for `shutdown` to report,
// and either way a waiting `shutdown` goes on.
void router_task_ended(const std::weak_ptr<Router>& weak, std::exception_ptr e) {
  log_spawn_failure(e);
  auto router = weak.lock();
  if (!router) return;
  if (e) router->failure = Error(fmt::format("router task failed: {}", failure_text(e)));
  router->done = true;
  router->done_signal.cancel();
}
}  // namespace

std::string ProxyHandler::debug() const {
  return fmt::format("ProxyHandler {{ target_host: \"{}\", target_port: {} }}", target_host, target_port);
}

asio::awaitable<Result<void>> ProxyHandler::accept(Connection connection) const {
  spdlog::info("tov_proxy: accepted peer connection remote={}", short_id(connection.remote_id()));
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto pair = co_await connection.accept_bi();
    if (!pair) co_return Result<void>{};
    asio::co_spawn(ex, handle_server_stream(std::move(pair->first), std::move(pair->second), target_host, target_port),
                   [](std::exception_ptr e, Result<void>) { log_spawn_failure(e); });
  }
}

asio::awaitable<Result<tcp::socket>> connect_target(Executor ex, std::string host, std::uint16_t port) {
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
  if (rec) co_return fail(rec.message());
  if (results.empty()) co_return fail("could not resolve to any address");
  boost::system::error_code last;
  for (const auto& entry : results) {
    tcp::socket sock(ex);
    auto where = entry.endpoint();
    boost::system::error_code ec;
    sock.open(where.protocol(), ec);
    if (!ec && where.address().is_v4() && where.address().is_loopback())
      sock.bind(tcp::endpoint(asio::ip::make_address(kTunnelSourceAddress), 0), ec);
    if (ec) {
      last = ec;
      continue;
    }
    auto [cec] = co_await sock.async_connect(where, kTuple);
    if (!cec) {
      sock.set_option(tcp::no_delay(true), ec);
      co_return std::move(sock);
    }
    last = cec;
  }
  co_return fail(last.message());
}

asio::awaitable<Result<void>> handle_server_stream(SendStream send, RecvStream recv, std::string target_host,
                                                   std::uint16_t target_port) {
  auto ex = co_await asio::this_coro::executor;
  auto sock = co_await connect_target(Executor(ex), target_host, target_port);
  if (!sock) {
    auto err = std::move(sock).error().context(fmt::format("failed to connect to {}:{}", target_host, target_port));
    spdlog::error("tov_proxy: stream proxy error: {}", err.joined());
    co_return std::unexpected(std::move(err));
  }
  co_await proxy_streams(std::move(send), std::move(recv), std::move(*sock));
  co_return Result<void>{};
}

namespace {

asio::awaitable<Result<std::uint64_t>> peer_to_tcp(RecvStream& recv, tcp::socket& sock) {
  // Whatever else is buffered goes out in the same write: fewer sends, and fewer wake-ups of a
  // reader that drains faster than single blocks arrive.
  constexpr std::size_t kBlocksPerWrite = 8;
  std::array<std::string, kBlocksPerWrite> bufs;
  std::array<asio::const_buffer, kBlocksPerWrite> out;
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await recv.read_buffered(bufs[0]);
    if (!n) co_return std::unexpected(std::move(n).error());
    if (*n == 0) {
      // Pass the peer's end on at once: holding it until the other direction ends would
      // leave both sides of a half-closed exchange waiting for each other.
      boost::system::error_code ec;
      sock.shutdown(tcp::socket::shutdown_send, ec);
      co_return total;
    }
    std::size_t used = 1;
    out[0] = asio::buffer(bufs[0]);
    while (used < kBlocksPerWrite && recv.take_buffered(bufs[used])) {
      out[used] = asio::buffer(bufs[used]);
      ++used;
    }
    auto [ec, w] = co_await asio::async_write(sock, std::span(out.data(), used), kel_ctrl::runtime::whole_writes, kTuple);
    // Sent blocks go back at once for the next datagrams to fill, rather than being held here.
    for (std::size_t i = 0; i < used; ++i) give_back_buffer(std::move(bufs[i]));
    if (ec) co_return fail(ec.message());
    total += w;
  }
}

asio::awaitable<Result<std::uint64_t>> tcp_to_peer(tcp::socket& sock, SendStream& send) {
  std::uint64_t total = 0;
  boost::system::error_code ec;
  sock.non_blocking(true, ec);
  if (ec) co_return fail(ec.message());
  std::array<std::string, kReadBuffers> bufs;
  std::array<asio::mutable_buffer, kReadBuffers> into;
  auto give_back_all = [&bufs] {
    for (auto& b : bufs) give_back_buffer(std::move(b));
  };
  for (bool more = false;;) {
    // Waiting before taking buffers: an idle stream holds none. After a full read more may be
    // there already.
    if (!more) {
      auto [wec] = co_await sock.async_wait(tcp::socket::wait_read, kTuple);
      if (wec) co_return fail(wec.message());
    }
    for (std::size_t i = 0; i < kReadBuffers; ++i) {
      bufs[i] = stream_buffer(kReadChunk);
      bufs[i].resize_and_overwrite(kReadChunk, [](char*, std::size_t n) { return n; });
      into[i] = asio::buffer(bufs[i]);
    }
    const auto n = sock.read_some(into, ec);
    if (ec == asio::error::would_block) {
      give_back_all();
      more = false;
      continue;
    }
    if (ec == asio::error::eof) {
      give_back_all();
      (void)send.finish();
      co_return total;
    }
    if (ec) {
      give_back_all();
      co_return fail(ec.message());
    }
    total += n;
    more = n == kReadBuffers * kReadChunk;
    std::size_t left = n;
    for (auto& b : bufs) {
      const auto take = std::min(left, kReadChunk);
      left -= take;
      if (take == 0) {
        give_back_buffer(std::move(b));
        continue;
      }
      // A large piece travels on as it is; a small one in a buffer of its size.
      if (take >= kReadChunk / 2) {
        b.resize(take);
      } else {
        std::string small(b.data(), take);
        give_back_buffer(std::move(b));
        b = std::move(small);
      }
      CO_TRY(co_await send.write_owned(std::move(b)));
    }
  }
}

}  // namespace

asio::awaitable<void> proxy_streams(SendStream send, RecvStream recv, tcp::socket socket) {
  auto [down, up] = co_await (peer_to_tcp(recv, socket) && tcp_to_peer(socket, send));
  (void)send.finish();
  if (down && up) {
    spdlog::info("tov_proxy: stream proxy finished peer_to_tcp={} tcp_to_peer={}", *down, *up);
  } else {
    spdlog::info("tov_proxy: stream proxy ended: {}", (!down ? down.error() : up.error()).joined());
  }
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

asio::awaitable<Result<Server>> Server::start_with_host(std::string target_host, std::uint16_t target_port,
                                                        std::optional<std::string> relay_url) {
  co_return co_await start_with_options(std::move(target_host), target_port, std::move(relay_url),
                                        EndpointOptions::from_env());
}

asio::awaitable<Result<Server>> Server::start_with_options(std::string target_host, std::uint16_t target_port,
                                                           std::optional<std::string> relay_url,
                                                           EndpointOptions options) {
  std::vector<std::string> alpns;
  alpns.emplace_back(kAlpn);
  auto ep = co_await Endpoint::bind(std::move(options), std::move(alpns));
  if (!ep) co_return std::unexpected(std::move(ep).error());
  co_await ep->online();
  auto router = std::make_shared<Router>(*ep);
  router->handler = ProxyHandler{target_host, target_port};
  asio::co_spawn(ep->executor(), accept_loop(router),
                 [weak = std::weak_ptr<Router>(router)](std::exception_ptr e) { router_task_ended(weak, e); });
  auto ticket = serialize_ticket(ep->addr());
  Server s;
  s.relay_url_ = relay_url;
  if (relay_url) {
    auto url = co_await register_with_relay(*relay_url, ticket);
    if (!url) co_return std::unexpected(std::move(url).error());  // the router is released here
    s.connection_url_ = std::move(*url);
  } else {
    s.connection_url_ = std::string(kScheme) + ticket;
  }
  s.router_ = std::move(router);
  co_return s;
}

asio::awaitable<Result<std::string>> Server::current_connection_url() const {
  auto ticket = serialize_ticket(router_->endpoint.addr());
  if (!relay_url_) co_return std::string(kScheme) + ticket;
  co_return co_await register_with_relay(*relay_url_, ticket);
}

namespace {
asio::awaitable<Result<void>> shut_down_router(std::shared_ptr<Router> router) {
  if (router->shut_down) co_return Result<void>{};
  router->shut_down = true;
  router->endpoint.close();
  while (!router->done) co_await router->done_signal.async_wait(kTuple);
  if (router->failure) co_return std::unexpected(*router->failure);
  co_return Result<void>{};
}
}  // namespace

asio::awaitable<Result<void>> Server::shutdown() {
  auto router = router_;
  if (!router) co_return Result<void>{};
  co_return co_await asio::co_spawn(router->endpoint.executor(), shut_down_router(router), asio::use_awaitable);
}

}  // namespace tov_proxy
