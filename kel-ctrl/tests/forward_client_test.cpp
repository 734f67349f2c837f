// The forwarding client against a scripted raw peer: interim answers, pooled connections and
// their check before reuse, connect failures and their classes, answers in pieces; each on a
// plain context and on a connection shard serving one connection, where the answer is polled for.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "http/forward_client.hpp"
#include "proxy/lookups.hpp"
#include "proxy/proxy_manager.hpp"
#include "runtime/io_shards.hpp"
#include "support/run_awaitable.hpp"

using namespace kel_ctrl;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Serves connections one after another; `reply(n)` is written for the n-th request (counted over
// all connections), each `kPause` in it a 30 ms wait between writes, and the connection is closed
// after it when `close_after(n)`.
constexpr char kPause = '\x01';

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
        const std::string reply = reply_(n);
        for (std::size_t at = 0; at <= reply.size() && !ec;) {
          const auto pause = std::min(reply.find(kPause, at), reply.size());
          asio::write(s, asio::buffer(reply.data() + at, pause - at), ec);
          if (pause < reply.size()) std::this_thread::sleep_for(std::chrono::milliseconds(30));
          at = pause + 1;
        }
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

asio::awaitable<Got> exchange(http::ForwardClient& c, std::uint16_t p) {
  http::ForwardRequest req{.method = "GET", .host = "127.0.0.1", .port = p, .target = "/", .headers = {{"host", "localhost"}}};
  auto sent = co_await c.send(req);
  if (!sent) co_return Got{0, {}, proxy::failure_class(sent.error())};
  auto body = co_await sent->body->read_all();
  co_return Got{sent->status, body.value_or("<broken>"), {}};
}

// On a shard the exchange runs as a connection of its own would, alone there.
asio::awaitable<Got> exchange_as_tenant(http::ForwardClient& c, std::uint16_t p) {
  const runtime::ShardTenant tenant;
  if (!runtime::alone_on_shard()) co_return Got{0, {}, "not alone on a shard"};
  co_return co_await exchange(c, p);
}

class ForwardClientOn : public ::testing::TestWithParam<bool> {
 protected:
  // On the shard a poll long enough that the answer's first bytes always meet it.
  static http::ForwardOptions options() {
    http::ForwardOptions o;
    if (GetParam()) o.answer_poll = std::chrono::seconds(2);
    return o;
  }

  // Pooled connections belong to the context that opened them: one context (or one shard) for
  // all fetches.
  Got fetch(http::ForwardClient& client, std::uint16_t port) {
    if (!GetParam()) {
      static asio::io_context io;
      return kel_ctrl::test::run_awaitable(io, exchange(client, port));
    }
    static runtime::IoShards shards(1);
    return asio::co_spawn(shards.next(), exchange_as_tenant(client, port), asio::use_future).get();
  }
};

INSTANTIATE_TEST_SUITE_P(ForwardClient, ForwardClientOn, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ShardAlone" : "PlainContext"; });

}  // namespace

TEST(ForwardClient, OnlyAConnectionAloneOnItsShardCountsAsAlone) {
  EXPECT_FALSE(runtime::alone_on_shard());
  runtime::IoShards shards(1);
  const auto on_shard = [&](int tenants) {
    return asio::co_spawn(shards.next(), [tenants]() -> asio::awaitable<bool> {
      std::vector<std::unique_ptr<runtime::ShardTenant>> held;
      for (int i = 0; i < tenants; ++i) held.push_back(std::make_unique<runtime::ShardTenant>());
      co_return runtime::alone_on_shard();
    }, asio::use_future).get();
  };
  EXPECT_TRUE(on_shard(1));
  EXPECT_FALSE(on_shard(2));
  // The count falls again as connections end.
  EXPECT_TRUE(on_shard(0));
}

TEST_P(ForwardClientOn, SkipsInterimAnswersAndReusesConnections) {
  RawPeer peer([](int) { return std::string("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); },
               [](int) { return false; });
  http::ForwardClient client(options());
  for (int i = 0; i < 3; ++i) {
    auto got = fetch(client, peer.port());
    EXPECT_EQ(got.status, 200u) << got.error;
    EXPECT_EQ(got.body, "ok");
  }
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_EQ(client.idle_count("127.0.0.1", peer.port()), 1u);
}

TEST_P(ForwardClientOn, ReplacesAPooledConnectionTheAppClosed) {
  // The peer closes after each answer although it announced keep-alive.
  RawPeer peer([](int n) { return "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" + std::to_string(n % 10); },
               [](int) { return true; });
  http::ForwardClient client(options());
  EXPECT_EQ(fetch(client, peer.port()).body, "1");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto second = fetch(client, peer.port());
  EXPECT_EQ(second.status, 200u) << second.error;
  EXPECT_EQ(second.body, "2");
  EXPECT_EQ(peer.connections(), 2);
}

TEST_P(ForwardClientOn, ClassifiesConnectFailures) {
  auto free_port = proxy::allocate_host_port();
  ASSERT_TRUE(free_port);
  http::ForwardClient client(options());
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

TEST_P(ForwardClientOn, TakesAnAnswerArrivingInPieces) {
  // The head is cut inside a header, and the body comes later still: the first piece can be met
  // by a poll, the rest only by waiting on the reactor.
  RawPeer peer(
      [](int n) {
        return "HTTP/1.1 200 OK\r\nContent-Le" + std::string(1, kPause) + "ngth: 8\r\n\r\nhe" + std::string(1, kPause) +
               "llo #" + std::to_string(n);
      },
      [](int) { return false; });
  http::ForwardClient client(options());
  for (int i = 1; i <= 2; ++i) {
    auto got = fetch(client, peer.port());
    EXPECT_EQ(got.status, 200u) << got.error;
    EXPECT_EQ(got.body, "hello #" + std::to_string(i));
  }
  EXPECT_EQ(peer.connections(), 1);
}
