// The forwarding client against a scripted raw peer: interim answers, pooled connections and
// their check before reuse, connect failures and their classes.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "http/forward_client.hpp"
#include "proxy/lookups.hpp"
#include "proxy/proxy_manager.hpp"
#include "support/run_awaitable.hpp"

using namespace kel_ctrl;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Serves connections one after another; `reply(n)` is written for the n-th request (counted over
// all connections), and the connection is closed after it when `close_after(n)`.
class RawPeer {
 public:
  RawPeer(std::function<std::string(int)> reply, std::function<bool(int)> close_after)
      : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}), reply_(std::move(reply)), close_(std::move(close_after)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~RawPeer() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int connections() const { return connections_; }

 private:
  void loop() {
    while (!stop_) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stop_) return;
      ++connections_;
      asio::streambuf buf;
      for (;;) {
        asio::read_until(s, buf, "\r\n\r\n", ec);
        if (ec) break;
        buf.consume(buf.size());
        const int n = ++requests_;
        asio::write(s, asio::buffer(reply_(n)), ec);
        if (ec || close_(n)) break;
      }
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::function<std::string(int)> reply_;
  std::function<bool(int)> close_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  int requests_ = 0;
  std::thread thread_;
};

struct Got {
  unsigned status = 0;
  std::string body;
  std::string error;
};

// Pooled connections belong to the context that opened them: one context for all fetches.
Got fetch(http::ForwardClient& client, std::uint16_t port) {
  static asio::io_context io;
  return kel_ctrl::test::run_awaitable(io, [](http::ForwardClient& c, std::uint16_t p) -> asio::awaitable<Got> {
    http::ForwardRequest req{.method = "GET", .host = "127.0.0.1", .port = p, .target = "/", .headers = {{"host", "localhost"}}};
    auto sent = co_await c.send(req);
    if (!sent) co_return Got{0, {}, proxy::failure_class(sent.error())};
    auto body = co_await sent->body->read_all();
    co_return Got{sent->status, body.value_or("<broken>"), {}};
  }(client, port));
}

}  // namespace

TEST(ForwardClient, SkipsInterimAnswersAndReusesConnections) {
  RawPeer peer([](int) { return std::string("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); },
               [](int) { return false; });
  http::ForwardClient client;
  for (int i = 0; i < 3; ++i) {
    auto got = fetch(client, peer.port());
    EXPECT_EQ(got.status, 200u) << got.error;
    EXPECT_EQ(got.body, "ok");
  }
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_EQ(client.idle_count("127.0.0.1", peer.port()), 1u);
}

TEST(ForwardClient, ReplacesAPooledConnectionTheAppClosed) {
  // The peer closes after each answer although it announced keep-alive.
  RawPeer peer([](int n) { return "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" + std::to_string(n % 10); },
               [](int) { return true; });
  http::ForwardClient client;
  EXPECT_EQ(fetch(client, peer.port()).body, "1");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto second = fetch(client, peer.port());
  EXPECT_EQ(second.status, 200u) << second.error;
  EXPECT_EQ(second.body, "2");
  EXPECT_EQ(peer.connections(), 2);
}

TEST(ForwardClient, ClassifiesConnectFailures) {
  auto free_port = proxy::allocate_host_port();
  ASSERT_TRUE(free_port);
  http::ForwardClient client;
  EXPECT_EQ(fetch(client, *free_port).error, "ECONNREFUSED (nothing listening on port)");
  // A peer that answers nothing and drops the connection: not a connection failure.
  RawPeer dropper([](int) { return std::string(); }, [](int) { return true; });
  auto dropped = fetch(client, dropper.port());
  EXPECT_EQ(dropped.status, 0u);
  EXPECT_TRUE(dropped.error == "IO_OTHER" || dropped.error == "OTHER" || dropped.error.starts_with("ECONNRESET"))
      << dropped.error;
  http::ForwardError timed_out{.message = "x", .io = {}, .connect_failure = true, .timed_out = true};
  EXPECT_TRUE(proxy::failure_class(timed_out).starts_with("TIMEOUT ("));
}
