#include "http/forward_client.hpp"
#include "http/received_body.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "runtime/executor.hpp"
#include "runtime/splice.hpp"

namespace kel_ctrl::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

using Socket = tcp::socket;
using Parser = bhttp::response_parser<bhttp::buffer_body>;

std::string pool_key(const std::string& host, std::uint16_t port) { return fmt::format("{}:{}", host, port); }

// A pooled connection the app has closed (or written to unasked) must not carry a request.
bool still_usable(Socket& socket) {
  char byte;
  ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void set_keepalive(Socket& socket, std::chrono::seconds idle) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  int secs = static_cast<int>(idle.count());
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

}  // namespace

struct ForwardClient::Pool {
  struct Idle {
    std::unique_ptr<Socket> socket;
    Clock::time_point since;
  };
  ForwardOptions options;
  mutable std::mutex mu;  // plain: held for map operations only
  std::map<std::string, std::deque<Idle>> idle;

  void prune_locked(Clock::time_point now) {
    for (auto it = idle.begin(); it != idle.end();) {
      auto& list = it->second;
      std::erase_if(list, [&](const Idle& c) { return now - c.since >= options.idle_timeout; });
      it = list.empty() ? idle.erase(it) : std::next(it);
    }
  }

  std::unique_ptr<Socket> acquire(const std::string& key) {
    std::lock_guard lock(mu);
    prune_locked(Clock::now());
    auto it = idle.find(key);
    while (it != idle.end() && !it->second.empty()) {
      auto conn = std::move(it->second.back());
      it->second.pop_back();
      if (still_usable(*conn.socket)) return std::move(conn.socket);
    }
    return nullptr;
  }

  void release(const std::string& key, std::unique_ptr<Socket> socket) {
    std::lock_guard lock(mu);
    auto now = Clock::now();
    prune_locked(now);
    auto& list = idle[key];
    if (list.size() < options.max_idle_per_host) list.push_back({std::move(socket), now});
  }
};

namespace {

class PooledBody final : public ForwardBody, public runtime::SpliceSource {
 public:
  PooledBody(std::shared_ptr<ForwardClient::Pool> pool, std::string key, std::unique_ptr<Socket> socket,
             std::unique_ptr<beast::flat_buffer> buffer, std::unique_ptr<Parser> parser, bool reusable)
      : pool_(std::move(pool)),
        key_(std::move(key)),
        socket_(std::move(socket)),
        buffer_(std::move(buffer)),
        parser_(std::move(parser)),
        reusable_(reusable) {}

  asio::awaitable<std::expected<std::size_t, std::string>> read_some(char* out, std::size_t capacity) override {
    if (done_ || capacity == 0) co_return 0;
    if (auto len = parser_->content_length(); len && !parser_->chunked() && !parser_->is_done()) {
      // A body of known length goes straight from the socket into the caller's buffer.
      if (!remaining_) remaining_ = *len;
      if (*remaining_ == 0) {
        finish_counted();
        co_return 0;
      }
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, *remaining_));
      std::size_t got = 0;
      if (buffer_->size() > 0) {
        got = asio::buffer_copy(asio::buffer(out, want), buffer_->data());
        buffer_->consume(got);
      } else {
        auto [ec, n] = co_await socket_->async_read_some(asio::buffer(out, want), kTuple);
        if (ec) {
          done_ = true;
          socket_.reset();
          co_return std::unexpected(ec == asio::error::eof ? std::string("connection closed before the body ended")
                                                           : ec.message());
        }
        got = n;
      }
      *remaining_ -= got;
      if (*remaining_ == 0) finish_counted();
      co_return got;
    }
    for (;;) {
      if (parser_->is_done()) {
        finish();
        co_return 0;
      }
      parser_->get().body().data = out;
      parser_->get().body().size = capacity;
      auto [ec, n] = co_await bhttp::async_read(*socket_, *buffer_, *parser_, kTuple);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        done_ = true;
        socket_.reset();
        co_return std::unexpected(ec.message());
      }
      std::size_t got = capacity - parser_->get().body().size;
      if (got > 0) co_return got;
    }
  }

  // Counted bodies with nothing left in our buffer go from the app's socket to the client's in the kernel.
  asio::awaitable<std::expected<bool, std::string>> splice_to(tcp::socket& to, std::uint64_t count,
                                                              std::chrono::milliseconds write_idle) override {
    if (done_ || !socket_ || count == 0 || buffer_->size() > 0 || parser_->chunked() || parser_->is_done())
      co_return false;
    auto len = parser_->content_length();
    if (!len) co_return false;
    if (!remaining_) remaining_ = *len;
    if (count > *remaining_) co_return false;
    auto moved = co_await runtime::splice_between(*socket_, to, count, write_idle);
    *remaining_ -= moved.moved;
    if (moved.error || moved.moved != count) {
      done_ = true;
      socket_.reset();
      co_return std::unexpected(moved.error ? moved.error.message()
                                            : std::string("connection closed before the body ended"));
    }
    if (*remaining_ == 0) finish_counted();
    co_return true;
  }

  std::optional<std::size_t> received_whole() const {
    if (done_ || !socket_ || remaining_ || parser_->chunked() || parser_->is_done()) return std::nullopt;
    auto len = parser_->content_length();
    if (!len || *len != buffer_->size()) return std::nullopt;
    return static_cast<std::size_t>(*len);
  }

  void abort() override {
    // Closing fails a read that waits on the app; its completion then drops the socket.
    boost::system::error_code ec;
    if (socket_) socket_->close(ec);
  }

  asio::awaitable<std::expected<std::string, std::string>> read_all() override {
    if (auto whole = received_whole()) {
      // The body came in with the head: taken from the buffer, no scratch space, no reads.
      std::string all(static_cast<const char*>(buffer_->data().data()), *whole);
      buffer_->consume(*whole);
      remaining_ = 0;
      finish_counted();
      co_return all;
    }
    std::string all;
    std::vector<char> chunk(64 * 1024);
    for (;;) {
      auto got = co_await read_some(chunk.data(), chunk.size());
      if (!got) co_return std::unexpected(got.error());
      if (*got == 0) break;
      all.append(chunk.data(), *got);
    }
    co_return all;
  }

 private:
  void finish() {
    done_ = true;
    if (reusable_ && parser_->get().keep_alive() && !parser_->need_eof() && buffer_->size() == 0 && socket_)
      pool_->release(key_, std::move(socket_));
    socket_.reset();
  }

  // The counted body ended: the connection is reusable as the answer's head allows.
  void finish_counted() {
    done_ = true;
    if (reusable_ && parser_->get().keep_alive() && buffer_->size() == 0 && socket_)
      pool_->release(key_, std::move(socket_));
    socket_.reset();
  }

  std::shared_ptr<ForwardClient::Pool> pool_;
  std::string key_;
  std::optional<std::uint64_t> remaining_;
  std::unique_ptr<Socket> socket_;
  std::unique_ptr<beast::flat_buffer> buffer_;
  std::unique_ptr<Parser> parser_;
  bool reusable_;
  bool done_ = false;
};

struct Connected {
  std::unique_ptr<Socket> socket;
  std::optional<ForwardError> error;
};

asio::awaitable<Connected> connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit,
                                   asio::any_io_executor socket_executor, std::chrono::seconds keepalive) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto socket = std::make_unique<Socket>(socket_executor);
  asio::steady_timer timer(ex, limit);
  const auto timeout_error = [&] {
    return ForwardError{.message = fmt::format("connect to {}:{} timed out after {}ms", host, port,
                                               limit.count()),
                        .io = {},
                        .connect_failure = true,
                        .timed_out = true};
  };

  boost::system::error_code aec;
  auto address = asio::ip::make_address(host, aec);
  std::vector<tcp::endpoint> endpoints;
  if (!aec) {
    endpoints.emplace_back(address, port);
  } else {
    tcp::resolver resolver(ex);
    auto won = co_await (resolver.async_resolve(host, std::to_string(port), kTuple) || timer.async_wait(kTuple));
    if (won.index() == 1) co_return Connected{nullptr, timeout_error()};
    auto [rec, results] = std::get<0>(won);
    if (rec)
      co_return Connected{nullptr, ForwardError{.message = fmt::format("resolve {}: {}", host, rec.message()),
                                                .io = rec,
                                                .connect_failure = true}};
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  auto won = co_await (asio::async_connect(*socket, endpoints, kTuple) || timer.async_wait(kTuple));
  if (won.index() == 1) co_return Connected{nullptr, timeout_error()};
  auto [cec, ep] = std::get<0>(won);
  if (cec)
    co_return Connected{nullptr, ForwardError{.message = fmt::format("connect to {}:{}: {}", host, port,
                                                                     cec.message()),
                                              .io = cec,
                                              .connect_failure = true}};
  set_keepalive(*socket, keepalive);
  co_return Connected{std::move(socket), std::nullopt};
}

ForwardError io_failure(std::string_view what, const boost::system::error_code& ec) {
  ForwardError e{.message = fmt::format("{}: {}", what, ec.message())};
  if (ec.category() == boost::system::system_category() || ec == asio::error::eof) e.io = ec;
  return e;
}

}  // namespace

std::optional<std::size_t> received_whole(const ForwardBody& body) {
  const auto* pooled = dynamic_cast<const PooledBody*>(&body);
  return pooled ? pooled->received_whole() : std::nullopt;
}

asio::awaitable<std::expected<tcp::socket, ForwardError>> connect_with_timeout(std::string host, std::uint16_t port,
                                                                             std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto conn = co_await connect(host, port, limit, ex, std::chrono::seconds(30));
  if (conn.error) co_return std::unexpected(std::move(*conn.error));
  co_return std::move(*conn.socket);
}

bool is_method_token(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

ForwardClient::ForwardClient(ForwardOptions options) : pool_(std::make_shared<Pool>()) {
  pool_->options = options;
}

ForwardClient::~ForwardClient() = default;

void ForwardClient::clear_idle() {
  std::lock_guard lock(pool_->mu);
  pool_->idle.clear();
}

std::size_t ForwardClient::idle_count(const std::string& host, std::uint16_t port) const {
  std::lock_guard lock(pool_->mu);
  auto it = pool_->idle.find(pool_key(host, port));
  return it == pool_->idle.end() ? 0 : it->second.size();
}

asio::awaitable<std::expected<ForwardResponse, ForwardError>> ForwardClient::send(const ForwardRequest& request) {
  const std::string key = pool_key(request.host, request.port);
  const bool head = request.method == "HEAD";

  bhttp::request<bhttp::span_body<const char>> wire;
  wire.version(11);
  wire.method_string(request.method);
  wire.target(request.target);
  for (const auto& [name, value] : request.headers) wire.insert(name, value);
  if (!request.body.empty() || request.length_header) wire.content_length(request.body.size());
  wire.body() = {request.body.data(), request.body.size()};

  for (bool fresh = false;; fresh = true) {
    std::unique_ptr<Socket> socket;
    if (!fresh) socket = pool_->acquire(key);
    const bool reused = socket != nullptr;
    if (!socket) {
      // Pooled connections outlive this task and serve others: they live beside any strand.
      auto base = runtime::without_strand(co_await asio::this_coro::executor);
      auto conn = co_await connect(request.host, request.port, pool_->options.connect_timeout, base,
                                   pool_->options.keepalive);
      if (conn.error) co_return std::unexpected(std::move(*conn.error));
      socket = std::move(conn.socket);
    }

    auto [wec, wn] = co_await bhttp::async_write(*socket, wire, kTuple);
    if (wec) {
      if (reused && wec != asio::error::operation_aborted) continue;
      co_return std::unexpected(io_failure("send request", wec));
    }

    auto buffer = std::make_unique<beast::flat_buffer>();
    std::unique_ptr<Parser> parser;
    for (;;) {
      parser = std::make_unique<Parser>();
      parser->header_limit(kHeaderLimit);
      parser->body_limit(boost::none);
      if (head) parser->skip(true);
      auto [rec, rn] = co_await bhttp::async_read_header(*socket, *buffer, *parser, kTuple);
      if (rec) {
        const bool nothing_back = !parser->got_some() && buffer->size() == 0;
        // A stale pooled connection: again on a fresh one (unless the exchange was called off).
        if (reused && nothing_back && rec != asio::error::operation_aborted) break;
        co_return std::unexpected(io_failure("read answer", rec));
      }
      const unsigned status = parser->get().result_int();
      if (status >= 100 && status < 200 && status != 101) continue;  // interim answer
      ForwardResponse out;
      out.status = status;
      for (const auto& f : parser->get()) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      out.body = std::make_shared<PooledBody>(pool_, key, std::move(socket), std::move(buffer), std::move(parser),
                                              status != 101);
      co_return out;
    }
  }
}

}  // namespace kel_ctrl::http
