/*
 * Exercises the coroutine read-write lock through its guards: shared reads, exclusive writes,
 * queue order, cancelled waits and contention between threads. The first two tests run on one
 * thread, where spawn order and explicit yields fix the interleaving. The last runs one io_context
 * on several threads and detects overlapping writers by lost updates.
 */
#include "runtime/async_rwlock.hpp"

#include <atomic>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;
using kel_ctrl::runtime::AsyncRwLock;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

void run_all(asio::io_context& io, std::vector<std::function<asio::awaitable<void>()>> tasks) {
  // Each closure is called here, so its coroutine reads captures through the element in `tasks`;
  // the by-value vector keeps them alive until run() returns. A rethrown exception leaves through
  // io.run() and fails the test.
  for (auto& t : tasks) asio::co_spawn(io, t(), [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run();
}

}  // namespace

TEST(AsyncRwLock, ReadersShareWritersExcludeAndWaitersKeepTheirOrder) {
  asio::io_context io;
  AsyncRwLock lock;
  std::vector<std::string> order;
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  ASSERT_TRUE(r1 && r2) << "readers share";
  EXPECT_FALSE(lock.try_write());
  run_all(io, {
      [&]() -> asio::awaitable<void> { auto g = co_await lock.write(); order.push_back("writer"); co_await yield(); },
      [&]() -> asio::awaitable<void> {
        co_await yield();
        // A waiting writer holds back later readers.
        EXPECT_FALSE(lock.try_read());
        auto g = co_await lock.read();
        order.push_back("late reader");
      },
      [&]() -> asio::awaitable<void> {
        // Two yields let the reader, which yields once, try and then queue behind the writer
        // before the holds go.
        co_await yield(); co_await yield();
        order.push_back("release");
        r1.reset(); r2.reset();
        co_return;
      },
  });
  EXPECT_EQ(order, (std::vector<std::string>{"release", "writer", "late reader"}));
  EXPECT_TRUE(lock.try_write());
}

TEST(AsyncRwLock, CancelledWaitTakesNothingAndReleasesThoseBehindIt) {
  asio::io_context io;
  AsyncRwLock lock;
  auto held = lock.try_read();
  bool writer_timed_out = false, reader_got_it = false;
  run_all(io, {
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io, 20ms);
        // The || cancels whichever side loses, so index 1 means the timer finished first and the
        // write wait was abandoned.
        auto r = co_await (lock.write() || t.async_wait(asio::use_awaitable));
        writer_timed_out = r.index() == 1;
      },
      [&]() -> asio::awaitable<void> {
        co_await yield();
        // Queued behind the writer; freed when the writer gives up, while the first reader still holds.
        auto g = co_await lock.read();
        reader_got_it = true;
      },
  });
  EXPECT_TRUE(writer_timed_out);
  EXPECT_TRUE(reader_got_it);
  held.reset();
  EXPECT_TRUE(lock.try_write()) << "the cancelled writer left no hold behind";
}

TEST(AsyncRwLock, WritersNeverOverlapAcrossThreads) {
  asio::io_context io;
  AsyncRwLock lock;
  int counter = 0;
  std::atomic<int> inside{0}, max_inside{0};
  constexpr int kTasks = 200;
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto g = co_await lock.write();
      int now = ++inside;
      max_inside = std::max(max_inside.load(), now);
      // Reading, suspending, then storing makes an overlap visible: two writers that both see 5
      // would both store 6, leaving the total below kTasks.
      int seen = counter;
      co_await yield();
      counter = seen + 1;
      --inside;
    }, asio::detached);
  }
  std::vector<std::thread> threads;
  // Tasks are spawned before the threads start, so run() has work and doesn't return at once.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, kTasks);
  EXPECT_EQ(max_inside.load(), 1);
}
