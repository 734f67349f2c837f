/*
 * Exercises the HTTP client over real loopback sockets. Each server below binds port 0, so the
 * system picks a free port, and works on a thread of its own while the test thread blocks in a
 * request. One server takes a single connection and keeps the request text for checking; the other
 * keeps connections open and counts them, which shows whether the client reuses them. The pooling
 * and proxy test goes through the blocking call, the other requests through a coroutine driven on
 * a fresh io_context.
 */
#include "http/client.hpp"

#include <atomic>
#include <thread>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Accepts one connection on loopback, records the request, answers with `reply` (or nothing).
class OneShotServer {
 public:
  explicit OneShotServer(std::string reply, bool hang = false)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // The acceptor already listens here, so a client may connect as soon as the constructor
    // returns. Starting the thread in the body also matters because request_ is declared after
    // thread_ and must exist before the lambda writes to it.
    thread_ = std::thread([this, reply = std::move(reply), hang] {
      tcp::socket s(io_);
      acceptor_.accept(s);
      asio::streambuf buf;
      asio::read_until(s, buf, "\r\n\r\n");
      // read_until may take in bytes past the blank line, so the whole buffer is kept, including
      // any start of the body.
      request_.assign(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      auto len_at = request_.find("Content-Length: ");
      if (len_at != std::string::npos) {
        std::size_t want = std::stoul(request_.substr(len_at + 16));
        // Only the missing part of the body is read, as asking for more would block. For the
        // 9-byte body {"k":"v"} with 4 bytes already here, 5 are read.
        std::size_t have = request_.size() - request_.find("\r\n\r\n") - 4;
        if (want > have) {
          std::string rest(want - have, '\0');
          asio::read(s, asio::buffer(rest));
          request_ += rest;
        }
      }
      if (hang) {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        return;
      }
      asio::write(s, asio::buffer(reply));
    });
  }
  ~OneShotServer() { thread_.join(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  // Read this only once the answer has arrived: the thread completes request_ before it writes the
  // reply.
  const std::string& request() const { return request_; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::string request_;
};

kel_ctrl::http::HttpResult<kel_ctrl::http::Response> run(kel_ctrl::http::Request req) {
  asio::io_context io;
  std::optional<kel_ctrl::http::HttpResult<kel_ctrl::http::Response>> out;
  // The handler fills out before io.run() runs out of work and returns, so it can be dereferenced
  // afterwards.
  asio::co_spawn(io, kel_ctrl::http::send(std::move(req)), [&](std::exception_ptr, auto r) { out = std::move(r); });
  io.run();
  return std::move(*out);
}

}  // namespace

TEST(HttpClient, SendsMethodHeadersBodyAndReadsTheAnswer) {
  OneShotServer server("HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}");
  kel_ctrl::http::Request req{.method = "POST", .url = server.url() + "/x?y=1",
                              .headers = {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}},
                              .body = R"({"k":"v"})"};
  auto resp = run(req);
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->status, 201u);
  EXPECT_EQ(resp->body, R"({"a":1})");
  // The lower-case name must find the header sent as Content-Type, so lookup ignores case.
  ASSERT_NE(resp->header("content-type"), nullptr);
  EXPECT_EQ(*resp->header("Content-Type"), "application/json");
  EXPECT_NE(server.request().find("POST /x?y=1 HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(server.request().find("Authorization: Bearer t\r\n"), std::string::npos);
  EXPECT_NE(server.request().find(R"({"k":"v"})"), std::string::npos);
}

TEST(HttpClient, TimeOutsAndRefusalsAreTransportErrors) {
  {
    OneShotServer server("", /*hang=*/true);
    // The server stays silent for 800 ms, so the 200 ms limit runs out first.
    auto resp = run({.url = server.url(), .total_timeout = std::chrono::milliseconds(200)});
    ASSERT_FALSE(resp);
    EXPECT_NE(resp.error().message.find("timed out"), std::string::npos) << resp.error().message;
  }
  // A port nobody listens on: bind one, note it, close it.
  std::uint16_t port;
  {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  EXPECT_FALSE(run({.url = "http://127.0.0.1:" + std::to_string(port) + "/"}));
  EXPECT_FALSE(run({.url = "file:///etc/passwd"}));
}

TEST(HttpClient, AnswersBeyondTheLimitFail) {
  std::string body(5000, 'x');
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + body);
  auto resp = run({.url = server.url(), .max_response_bytes = 1000});
  EXPECT_FALSE(resp);
}

TEST(HttpClient, RedactUrlDropsCredentialsAndQuery) {
  struct Case { const char* in; const char* out; };
  for (auto c : {Case{"nats://user:pw@host:4222/x?token=abc", "nats://host:4222/x"},
                 Case{"https://example.test/a#frag", "https://example.test/a"},
                 Case{"http://h/p@q", "http://h/p@q"}, Case{"tok@host", "host"}}) {
    EXPECT_EQ(kel_ctrl::http::redact_url(c.in), c.out) << c.in;
  }
}

namespace {

// Answers every request on every connection with 200 "ok", keeping connections open; counts
// the connections it accepted.
class KeepAliveServer {
 public:
  KeepAliveServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // Spawned before the thread starts, so io_.run() finds work and does not return at once.
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~KeepAliveServer() {
    // The accept loop never ends by itself; without stop() the join would wait forever.
    io_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }
  int connections() const { return connections_; }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto s = co_await acceptor_.async_accept(asio::use_awaitable);
      ++connections_;
      asio::co_spawn(io_, serve(std::move(s)), asio::detached);
    }
  }
  static asio::awaitable<void> serve(tcp::socket s) {
    asio::streambuf buf;
    for (;;) {
      // as_tuple hands the error back as a value, so a client that hangs up ends this coroutine
      // without an exception.
      auto [ec, n] = co_await asio::async_read_until(s, buf, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      buf.consume(n);
      std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace

TEST(HttpClient, PooledRequestsShareAConnectionAndNoProxyIgnoresTheEnvironment) {
  for (bool pooled : {false, true}) {
    // A new server for each pass starts the count at zero: three requests make three connections
    // unpooled, one pooled.
    KeepAliveServer server;
    for (int i = 0; i < 3; ++i) {
      kel_ctrl::http::Request req;
      req.url = server.url();
      req.pooled = pooled;
      auto r = kel_ctrl::http::send_blocking(req);
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->body, "ok");
    }
    EXPECT_EQ(server.connections(), pooled ? 1 : 3) << "pooled=" << pooled;
  }

  KeepAliveServer server;
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);  // nothing listens there
  kel_ctrl::http::Request req;
  req.url = server.url();
  req.connect_timeout = std::chrono::seconds(2);
  auto through_proxy = kel_ctrl::http::send_blocking(req);
  // Nothing else in the request changes, so the differing results come from this flag.
  req.no_proxy = true;
  auto direct = kel_ctrl::http::send_blocking(req);
  ::unsetenv("http_proxy");
  // Checked only after the variable is unset, since a failed ASSERT_TRUE returns at once and would
  // leave the proxy set for later tests.
  EXPECT_FALSE(through_proxy);
  ASSERT_TRUE(direct) << direct.error().message;
  EXPECT_EQ(direct->body, "ok");
}
