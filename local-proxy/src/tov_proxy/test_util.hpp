/*
 * Drives asynchronous code from synchronous tests. Coroutines queued on an io_context advance
 * while run, settle or run_until pumps it, so an EchoTarget built on the same context serves its
 * clients during those calls. What a test then checks is plain state: the string that exchange
 * returns, the peers an EchoTarget recorded, or the lines a LogCapture collected from the default
 * spdlog logger. DevCloud stands apart as a child process whose constructor blocks until the child
 * has printed its address.
 */
#pragma once
// Test helpers of tov_proxy: run a coroutine to completion, capture log lines, a TCP target
// that echoes, and the loopback dev-cloud (relay codes, home relay) as a child process.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace tov_proxy::test {
namespace asio = boost::asio;
using asio::ip::tcp;
// Makes an operation yield its error code as the first element of a tuple instead of throwing, so
// the coroutines below can treat end of input as a normal result.
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Spawns the coroutine and pumps the context in 50 ms slices until a result, an exception or the
// limit arrives. The completion handler writes to locals of this frame by reference.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> op, std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::optional<T> out;
  std::exception_ptr err;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    err = e;
    out.emplace(std::move(v));
  });
  // An io_context that ran out of work in an earlier call stays stopped, and run_for would then
  // return at once without this.
  io.restart();
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!out && !err && std::chrono::steady_clock::now() < until) io.run_for(std::chrono::milliseconds(50));
  // The exception is checked first because co_spawn also passes a value when the coroutine throws,
  // so out is filled in that case too.
  if (err) std::rethrow_exception(err);
  if (!out) throw std::runtime_error("test coroutine did not finish in time");
  return std::move(*out);
}

// Lets background work (log lines of detached tasks) settle.
inline void settle(asio::io_context& io, std::chrono::milliseconds d = std::chrono::milliseconds(300)) {
  io.restart();
  io.run_for(d);
}

// Runs the loop until `done` holds: detached tasks log a moment after the work they report.
// False when `limit` passed first; the limit only bounds a failing test.
inline bool run_until(asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::seconds limit = std::chrono::seconds(20)) {
  io.restart();
  const auto until = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock and before any pumping, so one that already holds
  // returns true at once.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    io.run_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Adds its own sink to the default logger for the object's lifetime, leaving the other sinks in
// place. The level it sets is global and stays at info afterwards.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) {
    spdlog::default_logger()->sinks().push_back(sink_);
    spdlog::set_level(spdlog::level::info);
  }
  ~LogCapture() {
    auto& sinks = spdlog::default_logger()->sinks();
    std::erase(sinks, sink_);
  }
  std::string text() const {
    // Takes the mutex that base_sink holds while it calls sink_it_, so a line logged from another
    // thread cannot change the vector during the copy.
    std::lock_guard g(sink_->mu_);
    std::string out;
    for (auto& l : sink_->lines) out += l + "\n";
    return out;
  }
  bool contains(std::string_view needle) const { return text().find(needle) != std::string::npos; }
  std::size_t count(std::string_view needle) const {
    auto t = text();
    std::size_t n = 0;
    // The search resumes one character after each match, so overlapping matches count: "aa" is
    // found twice in "aaa".
    for (auto at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::vector<std::string> lines;
    // base_sink keeps its mutex protected; this reference lets LogCapture lock it.
    std::mutex& mu_ = this->mutex_;
    // Stores the bare message, without the time and level a formatter would add, and copies it
    // because the payload is only a view.
    void sink_it_(const spdlog::details::log_msg& m) override { lines.emplace_back(m.payload.data(), m.payload.size()); }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
};

// Accepts on 127.0.0.1 (or `host`), echoes each connection until its end of input, then ends
// its own side. Remembers the peers it saw.
struct EchoTarget {
  // Port 0 lets the system pick a free port, which port() reports. The acceptor already listens
  // here, so clients may connect before loop() first runs.
  explicit EchoTarget(asio::io_context& io, const char* host = "127.0.0.1")
      : acceptor(io, tcp::endpoint(asio::ip::make_address(host), 0)) {
    asio::co_spawn(io, loop(), asio::detached);
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  asio::awaitable<void> loop() {
    for (;;) {
      auto [ec, s] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      ++accepted;
      peers.push_back(s.remote_endpoint().address());
      // Each connection gets its own coroutine, so a slow client does not hold up the next accept.
      asio::co_spawn(acceptor.get_executor(), echo(std::move(s)), asio::detached);
    }
  }
  // Takes the socket by value, so the coroutine frame owns it and closes it on return.
  static asio::awaitable<void> echo(tcp::socket s) {
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      if (ec) break;
      co_await asio::async_write(s, asio::buffer(buf, n), kTuple);
    }
    boost::system::error_code ig;
    // The overload with an error code does not throw when the peer has already gone.
    s.shutdown(tcp::socket::shutdown_send, ig);
  }
  tcp::acceptor acceptor;
  int accepted = 0;
  std::vector<asio::ip::address> peers;
};

// Sends `data`, ends its side, reads to the end.
inline asio::awaitable<std::string> exchange(tcp::endpoint to, std::string data) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  auto [cec] = co_await s.async_connect(to, kTuple);
  if (cec) co_return "connect failed: " + cec.message();
  co_await asio::async_write(s, asio::buffer(data), kTuple);
  // Without this the echoing side would never see end of input, and the read loop below would wait
  // forever.
  s.shutdown(tcp::socket::shutdown_send);
  std::string got;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    // Appended before the error check, so bytes are kept whatever the outcome; at end of input n
    // is 0.
    got.append(buf, n);
    if (ec) break;
  }
  co_return got;
}

// tools/bin/dev-cloud on a free loopback port.
class DevCloud {
 public:
  explicit DevCloud(std::vector<std::string> extra = {}) {
    // The process id and the counter keep the paths of parallel test processes and of several
    // instances in one process apart.
    log_path = "/tmp/tov-proxy-dev-cloud-" + std::to_string(::getpid()) + "-" + std::to_string(++counter()) + ".log";
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      std::vector<std::string> args = {"python3", std::string(TOVVM_SOURCE_DIR) + "/tools/bin/dev-cloud", "--log",
                                       log_path, "--port", "0"};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("python3", argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    FILE* f = ::fdopen(fds[0], "r");
    char line[256] = {};
    // Blocks until the child prints its first line. If the child exits without printing, the pipe
    // reaches end of file and this throws.
    if (!std::fgets(line, sizeof line, f)) throw std::runtime_error("dev-cloud did not start");
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    url = l.substr(l.rfind(' ') + 1);
    host = url.substr(std::string("http://").size());
    // The read end stays open until the destructor, so later output of the child does not hit a
    // closed pipe.
    out_ = f;
  }
  ~DevCloud() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    if (out_) std::fclose(out_);
    std::remove(log_path.c_str());
  }
  std::string log() const {
    std::string out;
    if (FILE* f = std::fopen(log_path.c_str(), "r")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      std::fclose(f);
    }
    return out;
  }
  std::string url;   // http://127.0.0.1:P
  std::string host;  // 127.0.0.1:P
  std::string log_path;

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

}  // namespace tov_proxy::test
