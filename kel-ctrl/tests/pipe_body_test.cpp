// The export's pipe as its upload reads it: bytes taken at once without waiting, and the end
// and an abort still reported by the next waiting read.
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "http/pipe_body.hpp"

namespace {

using kel_ctrl::http::PipeBody;

std::size_t write(PipeBody& pipe, std::string data) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<std::size_t> { co_return std::get<1>(co_await pipe.write_some(data)); },
      boost::asio::use_future);
  io.run();
  return done.get();
}

TEST(PipeBody, ReadNowTakesWhatIsBufferedAndLeavesTheEndAndAnAbortToRead) {
  char buf[64];
  PipeBody pipe(64);
  ASSERT_EQ(write(pipe, std::string(10, 'a')), 10u);
  EXPECT_EQ(pipe.read_now(buf, 4), 4u);
  auto rest = pipe.read(buf, sizeof buf);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, 6u);
  EXPECT_EQ(pipe.read_now(buf, sizeof buf), 0u) << "an empty pipe answers at once";

  // An abort stops what is still buffered from going out.
  ASSERT_EQ(write(pipe, "xyz"), 3u);
  pipe.abort("the export failed");
  EXPECT_EQ(pipe.read_now(buf, sizeof buf), 0u);
  auto aborted = pipe.read(buf, sizeof buf);
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error(), "the export failed");

  PipeBody ended(64);
  ASSERT_EQ(write(ended, "ab"), 2u);
  ended.finish();
  EXPECT_EQ(ended.read_now(buf, sizeof buf), 2u);
  EXPECT_EQ(ended.read_now(buf, sizeof buf), 0u);
  auto end = ended.read(buf, sizeof buf);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
}

}  // namespace
