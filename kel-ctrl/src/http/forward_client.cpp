#include "http/forward_client.hpp"
#include "http/received_body.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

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
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "runtime/executor.hpp"
#include "runtime/io_shards.hpp"
#include "runtime/per_shard.hpp"
#include "runtime/send_now.hpp"
#include "runtime/splice.hpp"
#include "runtime/whole_writes.hpp"
#include "utils/text.hpp"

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

// Idle connections are kept per I/O context, then per host and port.
struct PoolKey {
  const void* context;
  std::string host_port;
  auto operator<=>(const PoolKey&) const = default;
};

PoolKey pool_key_on(const asio::any_io_executor& ex, const std::string& host, std::uint16_t port) {
  return {&asio::query(ex, asio::execution::context), pool_key(host, port)};
}

// A pooled connection the app has closed (or written to unasked) must not carry a request.
// One peek when it is taken: a wait queued while it lies idle would re-arm the descriptor, and
// the re-arm's writable edge wakes the reactor once more, more system calls than the peek.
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

// An app on this machine answers a small request in tens of microseconds. Sleeping on the
// reactor for it costs this thread a sleep and the app's send a wake-up of another CPU, each
// dearer than the wait, so a thread with no other connection to serve polls a moment for the
// answer's first bytes. Returns whether any came (into `buffer`).
bool poll_answer(Socket& socket, beast::flat_buffer& buffer, std::chrono::microseconds budget) {
  if (budget.count() <= 0 || !runtime::alone_on_shard()) return false;
  const auto until = Clock::now() + budget;
  do {
    auto space = buffer.prepare(beast::read_size(buffer, 64 * 1024));
    ssize_t n = ::recv(socket.native_handle(), space.data(), space.size(), MSG_DONTWAIT);
    if (n > 0) {
      buffer.commit(static_cast<std::size_t>(n));
      return true;
    }
    // An end or an error is left for the reactor's read to meet and report.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
  } while (Clock::now() < until);
  return false;
}

}  // namespace

struct ForwardClient::Pool {
  struct Idle {
    std::unique_ptr<Socket> socket;
    Clock::time_point since;
  };
  // One per connection shard: a shard's exchanges take and give back only its own connections,
  // so shards never wait for one another's pool work.
  struct Slot {
    mutable std::mutex mu;  // plain: held for map operations only; contended only off the shards
    std::map<PoolKey, std::deque<Idle>> idle;
    Clock::time_point next_prune{};
  };
  ForwardOptions options;
  runtime::PerShard<Slot> slots;

  bool expired(const Idle& c, Clock::time_point now) const { return now - c.since >= options.idle_timeout; }

  // Looks for expired connections at most once a second: a walk over every list on every
  // exchange cost more than the exchange's own pool work.
  void prune_locked(Slot& slot, Clock::time_point now) {
    if (now < slot.next_prune) return;
    slot.next_prune = now + std::chrono::seconds(1);
    for (auto it = slot.idle.begin(); it != slot.idle.end();) {
      auto& list = it->second;
      std::erase_if(list, [&](const Idle& c) { return expired(c, now); });
      it = list.empty() ? slot.idle.erase(it) : std::next(it);
    }
  }

  std::unique_ptr<Socket> acquire(std::size_t at, const PoolKey& key) {
    auto& slot = slots.at(at);
    std::lock_guard lock(slot.mu);
    const auto now = Clock::now();
    prune_locked(slot, now);
    auto it = slot.idle.find(key);
    while (it != slot.idle.end() && !it->second.empty()) {
      auto conn = std::move(it->second.back());
      it->second.pop_back();
      // Between walks the age is checked here.
      if (!expired(conn, now) && still_usable(*conn.socket)) return std::move(conn.socket);
    }
    return nullptr;
  }

  // Into the slot the exchange took its connection from, whichever thread finishes the body.
  void release(std::size_t at, const PoolKey& key, std::unique_ptr<Socket> socket) {
    auto& slot = slots.at(at);
    std::lock_guard lock(slot.mu);
    auto now = Clock::now();
    prune_locked(slot, now);
    auto& list = slot.idle[key];
    if (list.size() < options.max_idle_per_host) list.push_back({std::move(socket), now});
  }
};

namespace {

class PooledBody final : public ForwardBody, public runtime::SpliceSource {
 public:
  PooledBody(std::shared_ptr<ForwardClient::Pool> pool, std::size_t slot, PoolKey key, std::unique_ptr<Socket> socket,
             std::unique_ptr<beast::flat_buffer> buffer, std::unique_ptr<Parser> parser, bool reusable)
      : pool_(std::move(pool)),
        slot_(slot),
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
      pool_->release(slot_, key_, std::move(socket_));
    socket_.reset();
  }

  // The counted body ended: the connection is reusable as the answer's head allows.
  void finish_counted() {
    done_ = true;
    if (reusable_ && parser_->get().keep_alive() && buffer_->size() == 0 && socket_)
      pool_->release(slot_, key_, std::move(socket_));
    socket_.reset();
  }

  std::shared_ptr<ForwardClient::Pool> pool_;
  std::size_t slot_;
  PoolKey key_;
  std::optional<std::uint64_t> remaining_;
  std::unique_ptr<Socket> socket_;
  std::unique_ptr<beast::flat_buffer> buffer_;
  std::unique_ptr<Parser> parser_;
  bool reusable_;
  bool done_ = false;
};

// Tells the abort which connection the exchange uses, until the exchange lets it go.
class AbortWatch {
 public:
  explicit AbortWatch(ForwardAbort* abort) : abort_(abort) {}
  ~AbortWatch() { use(nullptr); }
  AbortWatch(const AbortWatch&) = delete;
  AbortWatch& operator=(const AbortWatch&) = delete;
  void use(Socket* socket) {
    if (abort_) abort_->socket = socket;
  }
  bool aborted() const { return abort_ && abort_->aborted; }

 private:
  ForwardAbort* abort_;
};

ForwardError called_off() { return ForwardError{.message = "exchange called off", .io = asio::error::operation_aborted}; }

// A line break or NUL in a name or value would end the header early.
bool fits_one_line(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// The request's head as Beast would write it: request line, headers in order (values trimmed),
// then the length when there is a body or the caller asks for one (in place of any framing the
// headers name). Built by hand: Beast's field list costs an allocation per header and its
// serializer a walk over many small buffers.
std::string request_head(const ForwardRequest& r) {
  const bool counted = !r.body.empty() || r.length_header;
  std::string out;
  out.reserve(256);
  out += r.method;
  out += ' ';
  out += r.target;
  out += " HTTP/1.1\r\n";
  for (const auto& [name, value] : r.headers) {
    if (counted && (beast::iequals(name, "content-length") || beast::iequals(name, "transfer-encoding"))) continue;
    if (!fits_one_line(name) || !fits_one_line(value)) continue;
    out += name;
    out += ": ";
    out += utils::trim_blanks(value);
    out += "\r\n";
  }
  if (counted) {
    out += "Content-Length: ";
    out += std::to_string(r.body.size());
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// Head and body: what the socket takes at once goes out without a round through the reactor.
asio::awaitable<boost::system::error_code> send_all(Socket& socket, std::string_view head, std::string_view body) {
  const auto left = runtime::send_now(socket.native_handle(), head, body);
  if (left.failed()) co_return boost::system::error_code(left.error, boost::system::system_category());
  if (left.empty()) co_return boost::system::error_code{};
  const std::array<asio::const_buffer, 2> rest{asio::buffer(left.head), asio::buffer(left.body)};
  auto [ec, written] = co_await asio::async_write(socket, rest, runtime::whole_writes, kTuple);
  co_return ec;
}

struct Connected {
  std::unique_ptr<Socket> socket;
  std::optional<ForwardError> error;
};

asio::awaitable<Connected> connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit,
                                   asio::any_io_executor socket_executor, std::chrono::seconds keepalive,
                                   AbortWatch* watch = nullptr) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto socket = std::make_unique<Socket>(socket_executor);
  // Closing the socket calls a pending connect off.
  if (watch) watch->use(socket.get());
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
  for (std::size_t i = 0; i < pool_->slots.size(); ++i) {
    auto& slot = pool_->slots.at(i);
    std::lock_guard lock(slot.mu);
    slot.idle.clear();
  }
}

std::size_t ForwardClient::idle_count(const std::string& host, std::uint16_t port) const {
  const auto wanted = pool_key(host, port);
  std::size_t n = 0;
  for (std::size_t i = 0; i < pool_->slots.size(); ++i) {
    const auto& slot = pool_->slots.at(i);
    std::lock_guard lock(slot.mu);
    for (const auto& [key, list] : slot.idle)
      if (key.host_port == wanted) n += list.size();
  }
  return n;
}

asio::awaitable<std::expected<ForwardResponse, ForwardError>> ForwardClient::send(const ForwardRequest& request,
                                                                                  ForwardAbort* abort) {
  // Pooled connections outlive this task and serve others: they live beside any strand.
  const auto base = runtime::without_strand(co_await asio::this_coro::executor);
  const PoolKey key = pool_key_on(base, request.host, request.port);
  const std::size_t slot = pool_->slots.local_index();
  const bool head = request.method == "HEAD";
  AbortWatch watch(abort);

  const std::string head_text = request_head(request);

  for (bool fresh = false;; fresh = true) {
    if (watch.aborted()) co_return std::unexpected(called_off());
    std::unique_ptr<Socket> socket;
    if (!fresh) socket = pool_->acquire(slot, key);
    const bool reused = socket != nullptr;
    if (!socket) {
      auto conn = co_await connect(request.host, request.port, pool_->options.connect_timeout, base,
                                   pool_->options.keepalive, &watch);
      if (watch.aborted()) co_return std::unexpected(called_off());
      if (conn.error) co_return std::unexpected(std::move(*conn.error));
      socket = std::move(conn.socket);
    }
    watch.use(socket.get());

    auto wec = co_await send_all(*socket, head_text, request.body);
    if (watch.aborted()) co_return std::unexpected(called_off());
    if (wec) {
      watch.use(nullptr);
      if (reused && wec != asio::error::operation_aborted) continue;
      co_return std::unexpected(io_failure("send request", wec));
    }

    auto buffer = std::make_unique<beast::flat_buffer>();
    poll_answer(*socket, *buffer, pool_->options.answer_poll);
    std::unique_ptr<Parser> parser;
    for (;;) {
      parser = std::make_unique<Parser>();
      parser->header_limit(kHeaderLimit);
      parser->body_limit(boost::none);
      if (head) parser->skip(true);
      auto [rec, rn] = co_await bhttp::async_read_header(*socket, *buffer, *parser, kTuple);
      if (watch.aborted()) co_return std::unexpected(called_off());
      if (rec) {
        watch.use(nullptr);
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
      watch.use(nullptr);
      out.body = std::make_shared<PooledBody>(pool_, slot, key, std::move(socket), std::move(buffer), std::move(parser),
                                              status != 101);
      co_return out;
    }
  }
}

}  // namespace kel_ctrl::http
