#include "runtime/splice.hpp"

#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "support/run_awaitable.hpp"

namespace kel_ctrl::runtime {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct SocketPair {
  tcp::socket near, far;
};

SocketPair connected_pair(asio::io_context& io) {
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket near(io), far(io);
  near.connect(acceptor.local_endpoint());
  acceptor.accept(far);
  return {std::move(near), std::move(far)};
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// Bytes written into one pair's far end come out of the other pair's far end, cut at the limit
// or at the source's end, whatever the size.
TEST(SpliceBetween, MovesUpToTheLimitOrTheEndUnchanged) {
  struct Case {
    std::size_t sent;
    std::optional<std::uint64_t> limit;
    std::size_t want_moved;
    bool want_ended;
  };
  for (auto c : {Case{5, std::nullopt, 5, true}, Case{3u << 20, std::nullopt, 3u << 20, true},
                 Case{3u << 20, 1u << 20, 1u << 20, false}, Case{100, 1000, 100, true}}) {
    SCOPED_TRACE(c.sent);
    asio::io_context io;
    auto in = connected_pair(io), out = connected_pair(io);
    const auto data = pattern(c.sent);
    std::thread writer([&] {
      asio::write(in.far, asio::buffer(data));
      if (!c.limit || *c.limit >= c.sent) in.far.shutdown(tcp::socket::shutdown_send);
    });
    std::string got;
    std::thread reader([&] {
      boost::system::error_code ec;
      got.resize(c.want_moved);
      asio::read(out.far, asio::buffer(got), ec);
    });
    auto moved = test::run_awaitable(io, splice_between(in.near, out.near, c.limit, std::chrono::milliseconds(0)));
    reader.join();
    EXPECT_FALSE(moved.error) << moved.error.message();
    EXPECT_EQ(moved.moved, c.want_moved);
    EXPECT_EQ(moved.source_ended, c.want_ended);
    EXPECT_TRUE(got == data.substr(0, c.want_moved));
    if (c.limit && *c.limit < c.sent) {
      // What lies past the limit is still there for the next reader.
      in.near.native_non_blocking(false);
      std::string rest(c.sent - c.want_moved, '\0');
      asio::read(in.near, asio::buffer(rest));
      EXPECT_TRUE(rest == data.substr(c.want_moved));
    }
    writer.join();
  }
}

TEST(SpliceBetween, AWriteThatCannotProgressTimesOut) {
  asio::io_context io;
  auto in = connected_pair(io), out = connected_pair(io);
  // Nobody reads `out`: once the socket buffers are full the write waits, then gives up.
  const auto data = pattern(64u << 20);
  std::thread writer([&] {
    boost::system::error_code ec;
    asio::write(in.far, asio::buffer(data), ec);
  });
  auto moved = test::run_awaitable(io, splice_between(in.near, out.near, std::nullopt, std::chrono::milliseconds(200)));
  EXPECT_EQ(moved.error, asio::error::timed_out);
  EXPECT_LT(moved.moved, data.size());
  in.near.close();  // the writer's next write fails
  writer.join();
}

}  // namespace
}  // namespace kel_ctrl::runtime
