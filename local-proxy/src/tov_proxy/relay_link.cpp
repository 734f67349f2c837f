/*
 * Keeps an endpoint connected to its relay and carries datagrams over that connection as
 * length-prefixed frames. start splits the URL and spawns two coroutines: run, which repeats
 * session with growing pauses, and warn_loop, which logs until the first handshake succeeds.
 * session connects, upgrades and proves the key, then spawns a writer for outgoing frames and
 * reads incoming ones itself until the connection fails. All of them share State without a lock,
 * so send and close must not run concurrently with the strand. The coroutines own State too, so
 * dropping the RelayLink does not end the link; close does.
 */
#include "tov_proxy/relay_link.hpp"

#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace tov_proxy {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
// Errors come back as the first tuple element instead of being thrown, so a lost connection is an
// ordinary result here.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Limit for the length field of incoming frames, 65600 bytes; it is checked before the payload is
// read, so a huge length cannot make the buffer grow.
constexpr std::size_t kMaxFrame = 64 * 1024 + 64;

// Type 4 with a 300-byte payload gives 04 00 00 01 2C and then the payload, 305 bytes in all.
std::string frame(std::uint8_t type, std::string_view payload) {
  std::string f(5, '\0');
  f[0] = static_cast<char>(type);
  const auto n = static_cast<std::uint32_t>(payload.size());
  f[1] = static_cast<char>(n >> 24);
  f[2] = static_cast<char>(n >> 16);
  f[3] = static_cast<char>(n >> 8);
  f[4] = static_cast<char>(n);
  f.append(payload);
  return f;
}
}  // namespace

struct RelayLink::State : std::enable_shared_from_this<RelayLink::State> {
  State(asio::strand<asio::any_io_executor> s) : strand(s), wake(s, asio::steady_timer::time_point::max()) {}
  asio::strand<asio::any_io_executor> strand;
  std::string url, host, port;
  EndpointId id{};
  Sign sign;
  Deliver deliver;
  Online on_online;
  // authed holds only while a session is past its handshake and gates send. ever_online is never
  // reset, so a later loss does not bring the warnings back.
  bool closed = false, authed = false, ever_online = false;
  // Set only after the relay's welcome and cleared on loss; writer compares it with its own socket
  // to notice that its session is over.
  std::shared_ptr<tcp::socket> sock;
  std::deque<std::string> outq;
  // Used as a signal, not a clock: it never expires by itself, and cancel() wakes the waiting
  // writer.
  asio::steady_timer wake;
  std::string last_error = "not connected yet";

  // self keeps State alive for as long as the coroutine runs. session takes none because run,
  // which awaits it, already holds one.
  asio::awaitable<void> run(std::shared_ptr<State> self);
  asio::awaitable<void> writer(std::shared_ptr<State> self, std::shared_ptr<tcp::socket> s);
  asio::awaitable<void> session();
  asio::awaitable<void> warn_loop(std::shared_ptr<State> self);
};

asio::awaitable<void> RelayLink::State::writer(std::shared_ptr<State> self, std::shared_ptr<tcp::socket> s) {
  while (!closed && sock == s) {
    if (outq.empty()) {
      co_await wake.async_wait(kTuple);
      // A wake-up may mean a new frame, a lost session or close, so every condition is tested
      // again.
      continue;
    }
    // async_write only borrows the bytes, so the frame moves into a local that outlives the write.
    // A frame whose write fails is not queued again.
    auto f = std::move(outq.front());
    outq.pop_front();
    auto [ec, n] = co_await asio::async_write(*s, asio::buffer(f), kTuple);
    if (ec) {
      boost::system::error_code ig;
      // Closing the socket makes session's pending read fail, which ends the session and lets run
      // reconnect.
      s->close(ig);
      co_return;
    }
  }
}

// Reports failure only through last_error, which run and warn_loop print.
asio::awaitable<void> RelayLink::State::session() {
  auto ex = strand;
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, port, kTuple);
  if (rec) {
    last_error = fmt::format("resolve {}: {}", host, rec.message());
    co_return;
  }
  auto s = std::make_shared<tcp::socket>(ex);
  auto [cec, _] = co_await asio::async_connect(*s, results, kTuple);
  if (cec) {
    last_error = fmt::format("connect {}: {}", url, cec.message());
    co_return;
  }
  s->set_option(tcp::no_delay(true));
  std::string req = fmt::format(
      "GET /relay HTTP/1.1\r\nHost: {}:{}\r\nConnection: Upgrade\r\nUpgrade: tov-relay\r\n\r\n", host, port);
  if (auto [ec, n] = co_await asio::async_write(*s, asio::buffer(req), kTuple); ec) {
    last_error = fmt::format("send upgrade: {}", ec.message());
    co_return;
  }
  asio::streambuf buf;
  auto [hec, hn] = co_await asio::async_read_until(*s, buf, "\r\n\r\n", kTuple);
  if (hec) {
    last_error = fmt::format("read upgrade answer: {}", hec.message());
    co_return;
  }
  std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + hn);
  // The read may have gone past the blank line. Those bytes belong to the first frames, so only
  // the head is consumed and read_frame continues on the same buffer.
  buf.consume(hn);
  if (!head.starts_with("HTTP/1.1 101")) {
    last_error = fmt::format("relay refused the upgrade: {}", head.substr(0, head.find('\r')));
    co_return;
  }
  // Returns false on a read error or an oversized length. Bytes beyond the frame stay in buf for
  // the next call.
  auto read_frame = [&](std::uint8_t& type, std::string& payload) -> asio::awaitable<bool> {
    if (buf.size() < 5) {
      auto [ec, n] = co_await asio::async_read(*s, buf, asio::transfer_at_least(5 - buf.size()), kTuple);
      if (ec) co_return false;
    }
    auto p = asio::buffers_begin(buf.data());
    type = static_cast<std::uint8_t>(p[0]);
    // Each byte goes through uint8_t first; a signed char 0xFF would otherwise widen to 0xFFFFFFFF
    // and spoil the other bytes.
    std::uint32_t len = (std::uint32_t(std::uint8_t(p[1])) << 24) | (std::uint32_t(std::uint8_t(p[2])) << 16) |
                        (std::uint32_t(std::uint8_t(p[3])) << 8) | std::uint32_t(std::uint8_t(p[4]));
    if (len > kMaxFrame) co_return false;
    // With 9 bytes buffered and len 100, at least 105 - 9 = 96 more are needed.
    if (buf.size() < 5 + len) {
      auto [ec, n] = co_await asio::async_read(*s, buf, asio::transfer_at_least(5 + len - buf.size()), kTuple);
      if (ec) co_return false;
    }
    // Taken anew because the read may have moved the buffer's storage.
    p = asio::buffers_begin(buf.data());
    payload.assign(p + 5, p + 5 + len);
    buf.consume(5 + len);
    co_return true;
  };
  std::uint8_t type = 0;
  std::string payload;
  if (!co_await read_frame(type, payload) || type != 1) {
    last_error = "relay sent no challenge";
    co_return;
  }
  auto sig = sign("tov-relay challenge" + payload);
  if (!sig) {
    last_error = sig.error().joined();
    co_return;
  }
  std::string proof(reinterpret_cast<const char*>(id.data()), id.size());
  proof += *sig;
  if (auto [ec, n] = co_await asio::async_write(*s, asio::buffer(frame(2, proof)), kTuple); ec) {
    last_error = fmt::format("send proof: {}", ec.message());
    co_return;
  }
  if (!co_await read_frame(type, payload) || type != 3) {
    last_error = "relay did not accept the endpoint key";
    co_return;
  }
  // sock and authed must be set before the next steps: writer stops at once if sock is not its
  // socket, and a send made from on_online would be dropped.
  sock = s;
  authed = true;
  if (!ever_online) spdlog::info("tov_proxy: home relay connected relay={}", url);
  ever_online = true;
  on_online();
  asio::co_spawn(strand, writer(shared_from_this(), s), asio::detached);
  while (!closed) {
    if (!co_await read_frame(type, payload)) break;
    // Other frame types, and payloads too short to hold the 32-byte sender key, are skipped
    // without ending the session.
    if (type == 5 && payload.size() >= 32) {
      EndpointId from;
      std::copy(payload.begin(), payload.begin() + 32, from.begin());
      deliver(from, payload.substr(32));
    }
  }
  authed = false;
  sock.reset();
  // Wakes an idle writer, which then sees that sock no longer matches and ends.
  wake.cancel();
  last_error = "relay connection lost";
}

asio::awaitable<void> RelayLink::State::run(std::shared_ptr<State> self) {
  auto backoff = std::chrono::milliseconds(250);
  while (!closed) {
    co_await session();
    if (closed) break;
    spdlog::debug("tov_proxy: home relay link down relay={}: {}", url, last_error);
    asio::steady_timer t(strand, backoff);
    co_await t.async_wait(kTuple);
    // The pauses run 250, 500, 1000, 2000, 4000 and 8000 ms, then stay at 10 s.
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(10));
  }
}

asio::awaitable<void> RelayLink::State::warn_loop(std::shared_ptr<State> self) {
  asio::steady_timer t(strand);
  while (!closed && !ever_online) {
    t.expires_after(RelayLink::warn_every);
    co_await t.async_wait(kTuple);
    // Either flag may have changed during the wait, so a link that came up meanwhile gets no
    // warning.
    if (closed || ever_online) break;
    spdlog::warn("tov_proxy: still waiting for the home relay relay={}: {}", url, last_error);
  }
}

std::shared_ptr<RelayLink> RelayLink::start(asio::strand<asio::any_io_executor> strand, std::string url, EndpointId id,
                                            Sign sign, Deliver deliver, Online on_online) {
  auto link = std::make_shared<RelayLink>();
  auto st = std::make_shared<State>(strand);
  link->st_ = st;
  st->url = url;
  std::string_view rest = url;
  if (rest.starts_with("http://")) rest.remove_prefix(7);
  rest = rest.substr(0, rest.find('/'));
  st->port = "80";
  // Has to precede the search for ":", since an IPv6 address contains colons itself. "[::1]:3340"
  // gives host "::1" and port "3340".
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    st->host = std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    if (close != std::string_view::npos && close + 1 < rest.size() && rest[close + 1] == ':')
      st->port = std::string(rest.substr(close + 2));
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    st->host = std::string(rest.substr(0, colon));
    st->port = std::string(rest.substr(colon + 1));
  } else {
    st->host = std::string(rest);
  }
  st->id = id;
  st->sign = std::move(sign);
  st->deliver = std::move(deliver);
  st->on_online = std::move(on_online);
  asio::co_spawn(strand, st->run(st), asio::detached);
  asio::co_spawn(strand, st->warn_loop(st), asio::detached);
  return link;
}

void RelayLink::send(const EndpointId& to, std::string datagram) {
  auto& st = *st_;
  // The queue is bounded in case the socket drains too slowly: at 4097 waiting frames, further
  // datagrams are dropped.
  if (!st.authed || st.outq.size() > 4096) return;
  std::string payload(reinterpret_cast<const char*>(to.data()), to.size());
  payload += datagram;
  st.outq.push_back(frame(4, payload));
  st.wake.cancel();
}

void RelayLink::close() {
  auto st = st_;
  st->closed = true;
  st->wake.cancel();
  // Closing the socket fails the session's pending read; run then sees closed and does not
  // reconnect.
  if (st->sock) {
    boost::system::error_code ec;
    st->sock->close(ec);
  }
}

}  // namespace tov_proxy
