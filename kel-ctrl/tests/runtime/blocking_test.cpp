/*
 * Checks that work passed to `blocking` runs on a pool thread while the awaiting coroutine resumes
 * on its own thread. Values, void results and exceptions must all make the way back. One pool
 * serves every check and is joined at the end.
 */
#include "runtime/blocking.hpp"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "proc/run_coro.hpp"

namespace kel_ctrl::runtime {
namespace {

using boost::asio::awaitable;

TEST(Blocking, RunsOnThePoolAndResumesWithTheResult) {
  boost::asio::thread_pool pool(2);
  auto io_thread = std::this_thread::get_id();
  auto got = test::run_coro([&]() -> awaitable<std::pair<std::thread::id, std::thread::id>> {
    auto worker = co_await blocking(pool, [] { return std::this_thread::get_id(); });
    bool ran = false;
    co_await blocking(pool, [&] { ran = true; });
    EXPECT_TRUE(ran);
    co_return std::pair{worker, std::this_thread::get_id()};
  });
  EXPECT_NE(got.first, io_thread);
  EXPECT_EQ(got.second, io_thread) << "the caller resumes on its own executor";

  // Result<T> without a default constructor travels too; exceptions reach the awaiting caller.
  struct NoDefault {
    // This constructor removes the implicit default one, so the result cannot be stored by
    // creating an empty value and assigning to it later.
    explicit NoDefault(int v) : v(v) {}
    int v;
  };
  auto value = test::run_coro([&]() -> awaitable<int> {
    auto r = co_await blocking(pool, [] { return NoDefault(7); });
    co_return r.v;
  });
  EXPECT_EQ(value, 7);
  EXPECT_THROW(test::run_coro([&]() -> awaitable<int> {
                 co_return co_await blocking(pool, []() -> int { throw std::runtime_error("boom"); });
               }),
               std::runtime_error);
  pool.join();
}

}  // namespace
}  // namespace kel_ctrl::runtime
