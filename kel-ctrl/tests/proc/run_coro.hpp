#pragma once
// Runs one coroutine to its end on a fresh io_context with `threads` threads and returns its value.
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace kel_ctrl::test {

template <class Fn>
auto run_coro(Fn fn, int threads = 1) {
  using T = typename decltype(fn())::value_type;
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, fn(), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
  });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// True while /proc/<pid> names a process that has not ended (a zombie counts as ended).
inline bool process_alive(int pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return false;
  char buf[512] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string stat(buf, n);
  auto paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'Z';
}

inline bool process_exists(int pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f) std::fclose(f);
  return f != nullptr;
}

}  // namespace kel_ctrl::test
