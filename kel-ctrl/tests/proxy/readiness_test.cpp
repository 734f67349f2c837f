// The TCP readiness probe against small loopback servers: silent, greeting, accept-and-close,
// refusing, and one that becomes ready after a few attempts. Waits are shortened.
#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "proxy/readiness.hpp"
#include "support/run_awaitable.hpp"

namespace kel_ctrl::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Probes small scripted servers on loopback and checks both the verdict and how many connections
// it took. Each server decides by connection number whether to hold, greet or close, and runs on
// the same io_context as the probe. The count is what tells an early success from one that used up
// its attempts.
const ProbeTimings kFast{std::chrono::milliseconds(500), std::chrono::milliseconds(100), std::chrono::milliseconds(10)};

// What the server does with its n-th connection (1-based).
enum class Act { Hold, Greet, Close };

struct Server {
  tcp::acceptor acceptor;
  std::atomic<int> accepted{0};
  // Keeps accepted sockets open. Without it a socket would be destroyed at the end of its loop
  // round, and Hold would look like Close to the probe.
  std::vector<tcp::socket> held;

  explicit Server(asio::io_context& io) : acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }

  // The coroutine copies `act` but only points to the server, so the server must outlive any
  // running of the context.
  void serve(std::function<Act(int)> act) {
    asio::co_spawn(
        acceptor.get_executor(),
        [this, act]() -> asio::awaitable<void> {
          for (;;) {
            auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            // The counter goes up before the choice, so the first connection is number 1.
            switch (act(++accepted)) {
              case Act::Hold: held.push_back(std::move(s)); break;
              case Act::Greet:
                co_await asio::async_write(s, asio::buffer(std::string("SSH-2.0-test\r\n")),
                                           asio::as_tuple(asio::use_awaitable));
                held.push_back(std::move(s));
                break;
              case Act::Close: s.close(); break;
            }
          }
        },
        asio::detached);
  }
};

bool probe(asio::io_context& io, const std::string& address, std::uint32_t attempts) {
  return test::run_awaitable(io, probe_tcp_readiness(address, attempts, kFast));
}

TEST(ReadinessProbe, OpenConnectionsAreReady) {
  for (Act act : {Act::Hold, Act::Greet}) {
    asio::io_context io;
    Server server(io);
    server.serve([act](int) { return act; });
    EXPECT_TRUE(probe(io, server.address(), 3));
    EXPECT_EQ(server.accepted, 1) << "ready on the first attempt";
  }
}

TEST(ReadinessProbe, AcceptThenCloseIsNeverReady) {
  asio::io_context io;
  Server server(io);
  server.serve([](int) { return Act::Close; });
  EXPECT_FALSE(probe(io, server.address(), 3));
  // Each connection that is accepted and closed uses up one attempt.
  EXPECT_EQ(server.accepted, 3);
}

TEST(ReadinessProbe, ReadyAtTheFourthAttempt) {
  asio::io_context io;
  Server server(io);
  // Connections 1 to 3 are closed and the fourth is held, so the probe stops there with six of its
  // ten attempts unused.
  server.serve([](int n) { return n < 4 ? Act::Close : Act::Hold; });
  EXPECT_TRUE(probe(io, server.address(), 10));
  EXPECT_EQ(server.accepted, 4);
}

TEST(ReadinessProbe, RefusedAndZeroAttemptsAreNotReady) {
  asio::io_context io;
  std::string refused;
  {
    // Bound but never served; leaving the block closes the listener, so later connects to this
    // port are refused.
    Server gone(io);  // a port that was free a moment ago
    refused = gone.address();
  }
  EXPECT_FALSE(probe(io, refused, 2));

  Server server(io);
  server.serve([](int) { return Act::Hold; });
  EXPECT_FALSE(probe(io, server.address(), 0));
  // A stopped context runs nothing until it is restarted. The poll then lets the accept loop take
  // any connection still waiting, so a count of 0 really means that none was opened.
  io.restart();
  io.poll();
  EXPECT_EQ(server.accepted, 0) << "zero attempts open no connection";
}

TEST(ReadinessProbe, UnparsableAddressIsNotReady) {
  asio::io_context io;
  EXPECT_FALSE(probe(io, "no-port-here", 1));
}

TEST(ReadinessProbe, ErrorKindsHaveShortNames) {
  EXPECT_EQ(io_error_kind(asio::error::connection_refused), "ConnectionRefused");
  EXPECT_EQ(io_error_kind(asio::error::connection_reset), "ConnectionReset");
}

}  // namespace
}  // namespace kel_ctrl::proxy
