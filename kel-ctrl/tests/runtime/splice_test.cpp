#include "runtime/splice.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "support/run_awaitable.hpp"
#include "support/scoped_env.hpp"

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

// The file's bytes from its current position, `count` of them or up to its end, whatever the
// size (several trips to the pool for the large one); the position moves past what was sent.
TEST(SendFileTo, SendsFromThePositionUpToTheCountOrTheEnd) {
  struct Case {
    std::size_t size, skip;
    std::uint64_t count;
    std::size_t want_moved;
    bool want_ended;
  };
  test::TempDir dir;
  for (auto c : {Case{5, 0, 5, 5, false}, Case{20u << 20, 0, 20u << 20, 20u << 20, false},
                 Case{3u << 20, 100, 1u << 20, 1u << 20, false}, Case{100, 0, 1000, 100, true}}) {
    SCOPED_TRACE(c.size);
    const auto data = pattern(c.size);
    const auto path = dir.path() / "file";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    auto file = std::make_shared<utils::OwnedFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(file->get(), 0);
    std::string skipped(c.skip, '\0');
    ASSERT_EQ(::read(file->get(), skipped.data(), c.skip), static_cast<ssize_t>(c.skip));

    asio::io_context io;
    auto out = connected_pair(io);
    std::string got;
    std::thread reader([&] {
      boost::system::error_code ec;
      got.resize(c.want_moved);
      asio::read(out.far, asio::buffer(got), ec);
    });
    auto sent = test::run_awaitable(io, send_file_to(file, out.near, c.count, std::chrono::milliseconds(0)));
    reader.join();
    EXPECT_FALSE(sent.error) << sent.error.message();
    EXPECT_EQ(sent.moved, c.want_moved);
    EXPECT_EQ(sent.source_ended, c.want_ended);
    EXPECT_TRUE(got == data.substr(c.skip, c.want_moved)) << "the bytes differ";
    // What lies past the count is still there for the next reader of the file.
    std::string rest(c.size, '\0');
    const auto n = ::read(file->get(), rest.data(), rest.size());
    ASSERT_GE(n, 0);
    EXPECT_TRUE(rest.substr(0, static_cast<std::size_t>(n)) == data.substr(c.skip + c.want_moved));
  }
}

TEST(SendFileTo, AClientThatStopsReadingTimesOut) {
  test::TempDir dir;
  const auto path = dir.path() / "sparse";
  auto file = std::make_shared<utils::OwnedFd>(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::ftruncate(file->get(), 256 << 20), 0);
  asio::io_context io;
  auto out = connected_pair(io);
  // Nobody reads `out`: once the socket buffers are full the send waits, then gives up.
  auto sent = test::run_awaitable(io, send_file_to(file, out.near, 256u << 20, std::chrono::milliseconds(200)));
  EXPECT_EQ(sent.error, asio::error::timed_out);
  EXPECT_LT(sent.moved, 256u << 20);
}

}  // namespace
}  // namespace kel_ctrl::runtime
