#pragma once
// Drives coroutines to completion on a test's own io_context.
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace kel_ctrl::test {

// Runs `io` until `done` holds or `limit` passes; returns whether `done` held. The limit
// only bounds a failing test; it is not a timing assertion.
inline bool run_until(boost::asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    io.restart();
    // Out of work returns at once; do not spin.
    if (io.run_for(std::chrono::milliseconds(20)) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs `op` on `io` until it finishes and returns its value (rethrows what it throws).
template <class T>
T run_awaitable(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  auto future = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  run_until(io, [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            std::chrono::hours(1));
  return future.get();
}

}  // namespace kel_ctrl::test
