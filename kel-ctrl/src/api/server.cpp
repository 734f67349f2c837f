#include "api/server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "api/auth.hpp"
#include "api/backend_registration.hpp"
#include "api/socket_owner.hpp"
#include "http_stream.hpp"
#include "runtime/io_shards.hpp"
#include "runtime/send_now.hpp"
#include "runtime/splice.hpp"
#include "runtime/whole_writes.hpp"
#include "utils/text.hpp"

namespace kel_ctrl::api {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

void TunnelledPeers::add(const tcp::endpoint& ep) {
  std::lock_guard lock(mu_);
  endpoints_.insert(ep);
}
void TunnelledPeers::remove(const tcp::endpoint& ep) {
  std::lock_guard lock(mu_);
  endpoints_.erase(ep);
}
bool TunnelledPeers::contains(const tcp::endpoint& ep) const {
  std::lock_guard lock(mu_);
  return endpoints_.contains(ep);
}

std::string_view reason_phrase(unsigned status) {
  auto text = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (text == "<unknown-status>") return {};
  return {text.data(), text.size()};
}

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// After an unread or refused body, at most this much is still read (and dropped) so that the
// client sees the answer instead of a reset connection.
constexpr std::size_t kLingerBytes = 16u << 20;
constexpr auto kLingerTimeout = std::chrono::seconds(2);
// Counted streams at least this long left go socket to socket in the kernel when they can.
constexpr std::uint64_t kSpliceFrom = 64 * 1024;

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// Reads the body from the connection when a handler asks for it.
class WireBody final : public BodySource {
 public:
  WireBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser, std::chrono::milliseconds idle)
      : stream_(stream), buffer_(buffer), parser_(parser), idle_(idle) {}

  asio::awaitable<std::expected<std::string, BodyReadError>> read_all(std::size_t limit) override {
    if (taken_) co_return std::unexpected(BodyReadError{false, "body already read"});
    taken_ = true;
    if (auto len = parser_.content_length(); len && *len > limit) {
      broken_ = true;
      co_return std::unexpected(BodyReadError{true, "length limit exceeded"});
    }
    std::string out;
    // Most requests have no body: nothing to read, and no scratch buffer to make for it.
    if (parser_.is_done()) co_return out;
    if (auto len = parser_.content_length()) out.reserve(static_cast<std::size_t>(*len));
    auto err = co_await pump(limit, &out);
    if (err) co_return std::unexpected(std::move(*err));
    co_return out;
  }

  // Nothing left to read: whether the connection can serve the next request is known at once.
  bool settled() const { return broken_ || parser_.is_done(); }
  bool reusable() const { return !broken_; }

  // After the handler: reads what is left so the connection can serve the next request.
  asio::awaitable<bool> finish() {
    if (broken_) co_return false;
    if (parser_.is_done()) co_return true;
    auto err = co_await pump(kDefaultBodyLimit, nullptr);
    co_return !err;
  }

 private:
  asio::awaitable<std::optional<BodyReadError>> pump(std::size_t limit, std::string* out) {
    co_await send_continue();
    std::vector<char> chunk(64 * 1024);
    std::size_t total = 0;
    while (!parser_.is_done()) {
      parser_.get().body().data = chunk.data();
      parser_.get().body().size = chunk.size();
      stream_.expires_after(idle_);
      auto [ec, n] = co_await bhttp::async_read(stream_, buffer_, parser_, kTuple);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        broken_ = true;
        co_return BodyReadError{false, ec.message()};
      }
      std::size_t got = chunk.size() - parser_.get().body().size;
      total += got;
      if (total > limit) {
        broken_ = true;
        co_return BodyReadError{true, "length limit exceeded"};
      }
      if (out) out->append(chunk.data(), got);
    }
    stream_.expires_never();
    co_return std::nullopt;
  }

  // A client that asked to wait before sending its body is told to go on.
  asio::awaitable<void> send_continue() {
    if (continued_) co_return;
    continued_ = true;
    auto expect = parser_.get()[bhttp::field::expect];
    if (!beast::iequals(expect, "100-continue")) co_return;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await asio::async_write(stream_, asio::buffer(kContinue), kTuple);
  }

  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  std::chrono::milliseconds idle_;
  bool taken_ = false;
  bool broken_ = false;
  bool continued_ = false;
};

// Whether a socket the reactor found readable was closed or reset by the client (rather than
// holding more bytes from it).
bool peer_left(tcp::socket& socket, const boost::system::error_code& wait_error) {
  char byte;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return wait_error || n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Watches the connection for the client's departure once its request has been read whole.
class WireClient final : public ClientLink {
 public:
  WireClient(tcp::socket& socket, const beast::flat_buffer& buffer, const Parser& parser)
      : socket_(socket), buffer_(buffer), parser_(parser) {}

  std::unique_ptr<DepartureWatch> watch(std::function<void()> on_gone) override {
    auto state = std::make_shared<State>();
    state->on_gone = std::move(on_gone);
    // Unread body bytes or a next request in the buffer: no departure can be seen behind them.
    if (parser_.is_done() && buffer_.size() == 0) {
      // The wait completes on the socket's executor, the connection's own, as the watch's holder
      // runs. A watch dropped first leaves it to complete with the next request (or the close),
      // inert: calling it off would cost a round through the reactor on every request. A plain
      // wait rather than a one-byte peek: the peek would be tried at once (a system call that finds
      // nothing), and the queued wait also spares the next request's read its own such try; the
      // wait's price is one re-arm of the descriptor.
      socket_.async_wait(tcp::socket::wait_read, [state, &socket = socket_](boost::system::error_code ec) {
        if (!state->active || ec == asio::error::operation_aborted) return;
        state->active = false;
        if (peer_left(socket, ec)) std::exchange(state->on_gone, nullptr)();
      });
    }
    return std::make_unique<Watch>(std::move(state));
  }

 private:
  struct State {
    std::function<void()> on_gone;
    bool active = true;
  };
  struct Watch final : DepartureWatch {
    explicit Watch(std::shared_ptr<State> s) : state(std::move(s)) {}
    ~Watch() override {
      state->active = false;
      state->on_gone = nullptr;
    }
    std::shared_ptr<State> state;
  };

  tcp::socket& socket_;
  const beast::flat_buffer& buffer_;
  const Parser& parser_;
};

Request to_request(const Parser& parser, PeerInfo peer) {
  const auto& h = parser.get();
  Request req;
  req.method = std::string(h.method_string());
  req.target = std::string(h.target());
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  for (const auto& f : h) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.peer = peer;
  return req;
}

// The head of a buffered answer in one piece, as Beast's serializer would write it: the
// answer's headers in order without framing, then `Connection` where the version needs one,
// then the length (for HEAD the one GET would send). Built here rather than through Beast's
// field list, which costs an allocation per header and a walk over many small buffers.
std::string wire_head(const HttpResponse& resp, unsigned version, bool head, bool keep_alive) {
  std::string out;
  out.reserve(256);
  const unsigned code = resp.status;
  const char status_line[] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + version / 10), '.',
                              static_cast<char>('0' + version % 10), ' ', static_cast<char>('0' + code / 100 % 10),
                              static_cast<char>('0' + code / 10 % 10), static_cast<char>('0' + code % 10), ' '};
  out.append(status_line, sizeof status_line);
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  std::optional<std::string_view> head_length;
  for (const auto& [name, value] : resp.headers) {
    if (beast::iequals(name, "content-length")) {
      if (head) head_length = value;
      continue;
    }
    if (beast::iequals(name, "transfer-encoding") || beast::iequals(name, "connection")) continue;
    out += name;
    out += ": ";
    out += utils::trim_blanks(value);  // as Beast stores a value
    out += "\r\n";
  }
  if (version < 11 && keep_alive) out += "Connection: keep-alive\r\n";
  if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
  out += "Content-Length: ";
  if (head)
    out += utils::trim_blanks(head_length.value_or("0"));
  else
    out += std::to_string(resp.body.size());
  out += "\r\n\r\n";
  return out;
}

// No body may go with these statuses; Beast refused such an answer by throwing.
bool must_be_empty(unsigned status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// Sends what the socket takes at once; the rest goes through the stream's timed write. A small
// answer then costs one system call and no timer.
asio::awaitable<bool> write_answer(beast::tcp_stream& stream, std::string_view head, std::string_view body,
                                   std::chrono::milliseconds idle) {
  const auto left = runtime::send_now(stream.socket().native_handle(), head, body);
  if (left.failed()) co_return false;
  if (left.empty()) co_return true;
  const std::array<asio::const_buffer, 2> rest{asio::buffer(left.head), asio::buffer(left.body)};
  stream.expires_after(idle);
  auto [ec, written] = co_await asio::async_write(stream, rest, runtime::whole_writes, kTuple);
  stream.expires_never();
  co_return !ec;
}

// No body may follow the head of these answers, whatever their headers say.
bool bodiless(unsigned status, bool head) { return head || must_be_empty(status); }

std::optional<std::uint64_t> declared_length(const HttpResponse& resp) {
  const std::string* v = resp.header("content-length");
  if (!v || v->empty() || v->size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// The head of an answer whose body is not in memory (streams, hand-offs): every header kept
// except framing, which the server decides.
bhttp::response<bhttp::empty_body> head_of(const HttpResponse& resp, unsigned version, bool keep_framing) {
  bhttp::response<bhttp::empty_body> res;
  res.version(version);
  res.result(resp.status);
  for (const auto& [name, value] : resp.headers) {
    if (!keep_framing && (beast::iequals(name, "content-length") || beast::iequals(name, "transfer-encoding") ||
                          beast::iequals(name, "connection")))
      continue;
    res.insert(name, value);
  }
  return res;
}

enum class Sent { Ok, Close };

// Watches the client while a stream is pulled: a client that leaves aborts the stream, so the
// app's connection closes even while the app sends nothing. Runs on the connection's strand.
class ClientWatch {
 public:
  ClientWatch(tcp::socket& socket, BodyStream& body)
      : socket_(socket),
        body_(body),
        parked_(socket.get_executor(), asio::steady_timer::time_point::max()),
        finished_(socket.get_executor(), asio::steady_timer::time_point::max()) {}

  void start() {
    running_ = true;
    asio::co_spawn(socket_.get_executor(), run(), asio::detached);
  }

  // Ends the watch and waits for it; true when the client had left.
  asio::awaitable<bool> stop() {
    stopping_ = true;
    if (running_) {
      boost::system::error_code ec;
      socket_.cancel(ec);
      parked_.cancel();
      co_await finished_.async_wait(kTuple);
    }
    co_return gone_;
  }

 private:
  // Checks `stopping_` before each wait: stop() may come before the watch ever ran.
  asio::awaitable<void> run() {
    boost::system::error_code ec = asio::error::operation_aborted;
    if (!stopping_) std::tie(ec) = co_await socket_.async_wait(tcp::socket::wait_read, kTuple);
    if (ec != asio::error::operation_aborted && !stopping_) {
      if (peer_left(socket_, ec)) {
        gone_ = true;
        body_.abort();
      } else {
        // The client sent more (a pipelined request): nothing to watch any more.
        if (!stopping_) co_await parked_.async_wait(kTuple);
      }
    }
    running_ = false;
    finished_.cancel();
  }

  tcp::socket& socket_;
  BodyStream& body_;
  asio::steady_timer parked_, finished_;
  bool running_ = false;
  bool stopping_ = false;
  bool gone_ = false;
};

// The body's bytes: Ok when all of it went out.
asio::awaitable<Sent> pump_body(beast::tcp_stream& stream, BodyStream& body, bool chunked,
                                std::optional<std::uint64_t> length, std::chrono::milliseconds idle) {
  // Uninitialised and no larger than the body: small answers must not pay for a big buffer.
  const std::size_t size = length ? static_cast<std::size_t>(std::clamp<std::uint64_t>(*length, 1, 256 * 1024))
                                  : 256 * 1024;
  std::unique_ptr<char[]> buffer(new char[size]);
  const std::span<char> chunk(buffer.get(), size);
  std::uint64_t sent = 0;
  auto* spliceable = chunked ? nullptr : dynamic_cast<runtime::SpliceSource*>(&body);
  for (;;) {
    if (spliceable && length && *length - sent >= kSpliceFrom) {
      stream.expires_never();  // the splice keeps its own write time-out
      auto moved = co_await spliceable->splice_to(stream.socket(), *length - sent, idle);
      if (!moved) {
        spdlog::debug("Streamed answer broken off: {}", moved.error());
        co_return Sent::Close;
      }
      if (*moved) break;
    }
    std::size_t want = chunk.size();
    if (length) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *length - sent));
    std::size_t n = 0;
    if (want > 0) {
      auto got = co_await body.read_some(chunk.data(), want);
      if (!got) {
        spdlog::debug("Streamed answer broken off: {}", got.error());
        co_return Sent::Close;
      }
      n = *got;
    }
    if (n == 0) {
      if (length && sent != *length) co_return Sent::Close;
      if (chunked) {
        static constexpr std::string_view kLast = "0\r\n\r\n";
        stream.expires_after(idle);
        auto [lec, ln] = co_await asio::async_write(stream, asio::buffer(kLast), kTuple);
        if (lec) co_return Sent::Close;
      }
      break;
    }
    sent += n;
    stream.expires_after(idle);
    if (chunked) {
      auto size_line = fmt::format("{:x}\r\n", n);
      std::array<asio::const_buffer, 3> parts{asio::buffer(size_line), asio::buffer(chunk.data(), n),
                                              asio::buffer("\r\n", 2)};
      auto [wec, wn] = co_await asio::async_write(stream, parts, runtime::whole_writes, kTuple);
      if (wec) co_return Sent::Close;
    } else {
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(chunk.data(), n), runtime::whole_writes, kTuple);
      if (wec) co_return Sent::Close;
    }
    if (length && sent == *length) break;
  }
  co_return Sent::Ok;
}

// Pulls the body chunk by chunk: under the answer's content-length when it has one (a stream
// that ends short or runs long breaks the connection), else chunked.
asio::awaitable<Sent> write_streamed(beast::tcp_stream& stream, HttpResponse& resp, unsigned version, bool head,
                                     bool keep_alive, std::chrono::milliseconds idle) {
  auto body = std::move(resp.stream);
  auto res = head_of(resp, version, false);
  const auto length = declared_length(resp);
  const bool no_body = bodiless(resp.status, head);
  if (no_body) {
    body.reset();
    if (length && resp.status != 204 && !(resp.status >= 100 && resp.status < 200)) res.content_length(*length);
  } else if (length) {
    res.content_length(*length);
  } else if (version >= 11) {
    res.chunked(true);
  } else {
    keep_alive = false;  // HTTP/1.0: the end of the body is the end of the connection
  }
  res.keep_alive(keep_alive);
  bhttp::response_serializer<bhttp::empty_body> sr(res);
  stream.expires_after(idle);
  auto [hec, hn] = co_await bhttp::async_write_header(stream, sr, kTuple);
  if (hec) co_return Sent::Close;
  if (no_body) co_return keep_alive ? Sent::Ok : Sent::Close;

  ClientWatch watch(stream.socket(), *body);
  watch.start();
  const Sent pumped = co_await pump_body(stream, *body, res.chunked(), length, idle);
  const bool gone = co_await watch.stop();
  body.reset();
  stream.expires_never();
  if (pumped == Sent::Close || gone) co_return Sent::Close;
  co_return keep_alive ? Sent::Ok : Sent::Close;
}

// Reads and drops what the client still sends, briefly, then lets the socket close.
asio::awaitable<void> linger(beast::tcp_stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 64 * 1024> sink{};
  std::size_t total = 0;
  while (total < kLingerBytes) {
    stream.expires_after(kLingerTimeout);
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    if (rec) break;
    total += n;
  }
}

// Times the wait for each request's head with one timer per connection that is moved only
// when it fires: arming a timer for every head cost a small request a tenth of its time.
struct HeadWatch {
  explicit HeadWatch(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  tcp::socket* socket = nullptr;  // null once the connection has ended
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

asio::awaitable<void> watch_heads(std::shared_ptr<HeadWatch> w, std::chrono::milliseconds idle) {
  for (;;) {
    // Between heads (a handler at work) it only looks again one period later.
    const auto wake =
        w->deadline == std::chrono::steady_clock::time_point::max() ? std::chrono::steady_clock::now() + idle : w->deadline;
    w->timer.expires_at(wake);
    co_await w->timer.async_wait(kTuple);
    if (!w->socket) co_return;
    if (w->deadline <= std::chrono::steady_clock::now()) {
      boost::system::error_code ec;
      w->socket->cancel(ec);
      co_return;
    }
  }
}

// Ends the watch however the connection's task ends, exceptions included.
class HeadWatchGuard {
 public:
  HeadWatchGuard(tcp::socket& socket, std::chrono::milliseconds idle)
      : watch_(std::make_shared<HeadWatch>(socket.get_executor())), idle_(idle) {
    watch_->socket = &socket;
  }
  HeadWatchGuard(const HeadWatchGuard&) = delete;
  HeadWatchGuard& operator=(const HeadWatchGuard&) = delete;
  ~HeadWatchGuard() { release(); }

  void waiting() {
    watch_->deadline = std::chrono::steady_clock::now() + idle_;
    if (!started_) {
      started_ = true;
      asio::co_spawn(watch_->timer.get_executor(), watch_heads(watch_, idle_), asio::detached);
    }
  }
  void arrived() { watch_->deadline = std::chrono::steady_clock::time_point::max(); }
  void release() {
    if (!watch_->socket) return;
    watch_->socket = nullptr;
    watch_->timer.cancel();
  }

 private:
  std::shared_ptr<HeadWatch> watch_;
  std::chrono::milliseconds idle_;
  bool started_ = false;
};

// Any local account can reach loopback, so without a credential the owner of the peer's socket
// decides. It is looked up once, on the connection's strand, so the accept loop never waits.
asio::awaitable<void> identify_and_serve(tcp::socket socket, std::shared_ptr<const App> app, PeerInfo peer,
                                         ServerOptions options) {
  const runtime::ShardTenant tenant;
  if (peer.is_loopback() && is_loopback_only_mode(app->state())) {
    boost::system::error_code rec, lec;
    auto remote = socket.remote_endpoint(rec);
    auto local = socket.local_endpoint(lec);
    if (!rec && !lec) peer.uid = loopback_socket_owner(remote, local);
  }
  co_await serve_connection(std::move(socket), std::move(app), peer, std::move(options));
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const App> app, PeerInfo peer,
                                       ServerOptions options) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  HeadWatchGuard head_watch(stream.socket(), options.idle_timeout);
  for (;;) {
    Parser parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(boost::none);  // each route sets its own when the body is read
    head_watch.waiting();
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
    head_watch.arrived();
    if (ec && ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
        ec != bhttp::error::end_of_stream) {
      static constexpr std::string_view kBadRequest =
          "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      stream.expires_after(options.idle_timeout);
      co_await asio::async_write(stream, asio::buffer(kBadRequest), kTuple);
      break;
    }
    if (ec) {
      if (ec != bhttp::error::end_of_stream && ec != asio::error::eof && ec != beast::error::timeout &&
          ec != asio::error::operation_aborted && ec != asio::error::connection_reset)
        spdlog::debug("HTTP connection ended: {}", ec.message());
      break;
    }
    stream.expires_never();
    const unsigned version = parser.get().version();
    const bool head = parser.get().method() == bhttp::verb::head;
    bool keep_alive = parser.get().keep_alive();

    auto body = std::make_shared<WireBody>(stream, buffer, parser, options.idle_timeout);
    Request req = to_request(parser, peer);
    req.body = body;
    req.client = std::make_shared<WireClient>(stream.socket(), buffer, parser);
    HttpResponse resp;
    try {
      resp = co_await app->handle(req);
    } catch (const std::exception& e) {
      // A fault in one handler answers that request; the server and the connection go on.
      resp = AppError::internal_error(e.what()).into_response();
    }
    const bool reusable = body->settled() ? body->reusable() : co_await body->finish();
    if (!reusable) keep_alive = false;

    if (resp.takeover) {
      auto takeover = std::move(resp.takeover);
      resp.stream.reset();
      if (!reusable || resp.status != 101) {
        takeover->abandoned(!reusable ? "request body not read to its end" : "answer is not a 101");
        resp.status = 500;
        resp.headers.clear();
      } else {
        if (takeover->server_writes_head()) {
          auto res = head_of(resp, version, true);
          stream.expires_after(options.idle_timeout);
          auto [hec, hn] = co_await bhttp::async_write(stream, res, kTuple);
          if (hec) {
            takeover->abandoned(hec.message());
            break;
          }
        }
        stream.expires_never();
        head_watch.release();
        auto leftover = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        co_await takeover->run(stream.release_socket(), std::move(leftover), resp);
        co_return;
      }
    }
    if (resp.stream) {
      auto sent = co_await write_streamed(stream, resp, version, head, keep_alive && reusable, options.idle_timeout);
      if (!reusable) {
        co_await linger(stream);
        break;
      }
      if (sent == Sent::Close) {
        beast::error_code sec;
        stream.socket().shutdown(tcp::socket::shutdown_send, sec);
        break;
      }
      continue;
    }

    if (must_be_empty(resp.status) && !head && !resp.body.empty()) {
      spdlog::warn("Dropped the body of a {} answer to {} {}", resp.status, req.method, req.path);
      resp.body.clear();
    }
    const std::string wire = wire_head(resp, version, head, keep_alive);
    if (!co_await write_answer(stream, wire, head ? std::string_view{} : std::string_view{resp.body},
                               options.idle_timeout))
      break;
    if (!reusable) {
      co_await linger(stream);
      break;
    }
    if (!keep_alive) {
      beast::error_code sec;
      stream.socket().shutdown(tcp::socket::shutdown_send, sec);
      break;
    }
  }
}

asio::awaitable<void> serve(tcp::acceptor& acceptor, std::shared_ptr<const App> app, ServerOptions options) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // Each connection runs on a strand of its own, or on a one-thread shard: its stream and the
    // stream's timer must not run handlers on two threads at once.
    asio::any_io_executor place = options.shards ? options.shards->next() : asio::make_strand(executor);
    auto [ec, socket] = co_await acceptor.async_accept(place, kTuple);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: pause instead of spinning on the same failure.
      spdlog::warn("API accept failed: {}", ec.message());
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    boost::system::error_code rec;
    auto remote = socket.remote_endpoint(rec);
    if (rec) continue;
    // Heads and streamed bodies go out in separate writes: Nagle would hold each second one
    // back until the client's delayed acknowledgement.
    socket.set_option(tcp::no_delay(true), rec);
    PeerInfo peer{remote.address(), options.tunnelled && options.tunnelled->contains(remote), std::nullopt};
    asio::co_spawn(place, identify_and_serve(std::move(socket), app, peer, options), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        spdlog::error("API connection task failed: {}", ex.what());
      }
    });
  }
}

asio::awaitable<Result<void>> start_api_server_with_state(ApiState state, std::uint16_t port,
                                                          std::string bind_address) {
  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(bind_address, ec);
  if (ec) co_return std::unexpected(AppError::internal_error(fmt::format("bad listen address {}: {}", bind_address, ec.message())));
  tcp::acceptor acceptor(executor);
  tcp::endpoint where(address, port);
  acceptor.open(where.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return std::unexpected(AppError::internal_error(fmt::format("bind {}:{}: {}", bind_address, port, ec.message())));
  auto local = acceptor.local_endpoint(ec);
  if (ec) co_return std::unexpected(AppError::internal_error(fmt::format("local address: {}", ec.message())));
  spdlog::info("Starting API server on {}:{}", local.address().to_string(), local.port());
  std::fputs(fmt::format("tovvm-api listening on port {}\n", local.port()).c_str(), stdout);
  std::fflush(stdout);
  maybe_register_backend_server(executor, state.cloud_url, state.backend_server_id, local.port());
  // A request then stays on one thread from its read to its answer.
  ServerOptions options;
  options.shards = &runtime::connection_shards();
  co_await serve(acceptor, create_app(std::move(state)), std::move(options));
  co_return std::unexpected(AppError::internal_error("API server stopped accepting connections"));
}

asio::awaitable<Result<void>> start_api_server_with_manager_and_bearer(sandbox::SandboxManager manager,
                                                                       std::uint16_t port,
                                                                       std::shared_ptr<SharedUserToken> bearer) {
  ApiState built = co_await ApiState::new_with_manager(std::move(manager), port);
  ApiState state = std::move(built).with_cloud_bearer(std::move(bearer));
  co_return co_await start_api_server_with_state(std::move(state), port, "0.0.0.0");
}

}  // namespace kel_ctrl::api
