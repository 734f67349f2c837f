#pragma once
// The loopback figures the tunnel benchmarks share: a TCP target that discards bulk data and
// answers 1-byte pings, one-way throughput, round-trip percentiles, and their printing against a
// direct-TCP baseline measured in the same run.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tov_proxy/test_util.hpp"

namespace bench {
using namespace tov_proxy::test;
using Clock = std::chrono::steady_clock;

// A target that discards what it reads and answers each byte of a ping with one byte.
struct Target {
  explicit Target(asio::io_context& io) : acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io, loop(), asio::detached);
  }
  asio::awaitable<void> loop() {
    for (;;) {
      auto [ec, s] = co_await acc.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(acc.get_executor(), serve(std::move(s)), asio::detached);
    }
  }
  static asio::awaitable<void> serve(tcp::socket s) {
    s.set_option(tcp::no_delay(true));
    std::vector<char> buf(256 * 1024);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      if (ec) break;
      if (n == 1) co_await asio::async_write(s, asio::buffer(buf.data(), 1), kTuple);
    }
    // The end of a bulk transfer: one byte says everything arrived.
    char done = 'd';
    co_await asio::async_write(s, asio::buffer(&done, 1), kTuple);
  }
  tcp::acceptor acc;
};

inline asio::awaitable<double> throughput(tcp::endpoint to, std::size_t bytes) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(to, asio::use_awaitable);
  std::vector<char> chunk(256 * 1024, 'x');
  const auto t0 = Clock::now();
  for (std::size_t sent = 0; sent < bytes; sent += chunk.size())
    co_await asio::async_write(s, asio::buffer(chunk.data(), std::min(chunk.size(), bytes - sent)), asio::use_awaitable);
  s.shutdown(tcp::socket::shutdown_send);
  char c;
  co_await asio::async_read(s, asio::buffer(&c, 1), kTuple);
  co_return bytes / std::chrono::duration<double>(Clock::now() - t0).count();
}

inline asio::awaitable<std::pair<double, double>> round_trips(tcp::endpoint to, int n) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(to, asio::use_awaitable);
  s.set_option(tcp::no_delay(true));
  std::vector<double> us;
  char c = 'p';
  for (int i = 0; i < n + 50; ++i) {
    const auto t0 = Clock::now();
    co_await asio::async_write(s, asio::buffer(&c, 1), asio::use_awaitable);
    co_await asio::async_read(s, asio::buffer(&c, 1), asio::use_awaitable);
    if (i >= 50) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  co_return std::pair{us[us.size() / 2], us[us.size() * 99 / 100]};
}

struct Figures {
  double bps, cpu_per_gib, p50, p99;
};

inline double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Runs `op` to its end with the calling thread, beside any threads already running `io`.
template <class T>
T finish(asio::io_context& io, asio::awaitable<T> op, std::chrono::seconds limit = std::chrono::seconds(600)) {
  std::atomic<bool> done{false};
  std::optional<T> out;
  std::exception_ptr err;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    err = e;
    out.emplace(std::move(v));
    done.store(true, std::memory_order_release);
  });
  const auto until = Clock::now() + limit;
  while (!done.load(std::memory_order_acquire) && Clock::now() < until) {
    if (io.stopped()) io.restart();
    io.run_for(std::chrono::milliseconds(50));
  }
  if (!done.load(std::memory_order_acquire)) throw std::runtime_error("benchmark step did not finish in time");
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

// Throughput, the process's CPU time per GiB moved (all threads: both ends and what lies
// between, so it stays comparable on a loaded machine), then round trips.
inline Figures measure(asio::io_context& io, tcp::endpoint to, std::size_t bytes, int trips) {
  Figures f{};
  const double cpu0 = cpu_seconds();
  f.bps = finish(io, throughput(to, bytes));
  f.cpu_per_gib = (cpu_seconds() - cpu0) / (static_cast<double>(bytes) / (1 << 30));
  auto [p50, p99] = finish(io, round_trips(to, trips));
  f.p50 = p50;
  f.p99 = p99;
  return f;
}

inline void print(const char* name, const Figures& f, const Figures& base) {
  std::printf("%-22s %9.1f MiB/s (%.2fx direct TCP)  cpu %5.2f s/GiB   rtt p50 %8.1f us  p99 %8.1f us  (p50 limit %.1f us)\n",
              name, f.bps / (1 << 20), f.bps / base.bps, f.cpu_per_gib, f.p50, f.p99, 2 * base.p50 + 200);
}

}  // namespace bench
