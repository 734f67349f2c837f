#pragma once
// The loopback figures the tunnel benchmarks share: a TCP target that discards bulk data and
// answers 1-byte pings, one-way throughput, round-trip percentiles, and their printing against a
// direct-TCP baseline measured in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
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
  double bps, p50, p99;
};

inline Figures measure(asio::io_context& io, tcp::endpoint to, std::size_t bytes, int trips) {
  Figures f{};
  f.bps = run(io, throughput(to, bytes), std::chrono::seconds(600));
  auto [p50, p99] = run(io, round_trips(to, trips), std::chrono::seconds(600));
  f.p50 = p50;
  f.p99 = p99;
  return f;
}

inline void print(const char* name, const Figures& f, const Figures& base) {
  std::printf("%-22s %9.1f MiB/s (%.2fx direct TCP)   rtt p50 %8.1f us  p99 %8.1f us  (p50 limit %.1f us)\n", name,
              f.bps / (1 << 20), f.bps / base.bps, f.p50, f.p99, 2 * base.p50 + 200);
}

}  // namespace bench
