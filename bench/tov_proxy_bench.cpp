// tov_proxy on loopback against direct TCP, in one run: bytes per second of a one-way bulk
// transfer (1 GiB by default) and the round-trip time of 1-byte ping-pongs (p50, p99), first
// over direct TCP, then through Client and Server on the direct path, then relayed through
// tools/bin/dev-cloud's home relay (smaller amounts: the stand-in relay is a Python loop).
// The io_context runs on [threads] threads (default 1): with more, each endpoint keeps to its
// own strand, so the client and server sides of the tunnel, like the two ends of the direct
// connection, can run at once, as in the daemon. With [endpoints] "own", the client and the
// server each run on an io_context and thread of their own instead, as two processes would
// (the load and the target stay on the first); [threads] then sizes that first one only. With
// "own" direct TCP is also measured with its far end on a thread of its own, for reference.
//   cmake -S bench -B build-bench -G Ninja && cmake --build build-bench -j3 --target tov_proxy_bench
//   taskset -c 2,3 build-bench/tov_proxy_bench [MiB] [round trips] [relayed MiB] [threads] [shared|own]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "tov_proxy/client.hpp"
#include "tov_proxy/relay_codes.hpp"
#include "tov_proxy/server.hpp"
#include "tov_proxy/test_util.hpp"
#include "loopback_figures.hpp"

namespace {
using namespace tov_proxy;
using namespace tov_proxy::test;
using namespace bench;

// An io_context run by a thread of its own until destroyed.
struct OwnThread {
  explicit OwnThread(const char* name) : work(asio::make_work_guard(io)), t([this, name] {
    pthread_setname_np(pthread_self(), name);
    io.run();
  }) {}
  ~OwnThread() {
    work.reset();
    io.stop();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::jthread t;
};

// Runs `op` on `io`, whose own threads serve it, and waits for its end.
template <class T>
T finish_on(asio::io_context& io, asio::awaitable<T> op) {
  std::promise<T> done;
  auto got = done.get_future();
  asio::co_spawn(io, std::move(op), [&done](std::exception_ptr e, T v) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value(std::move(v));
    }
  });
  return got.get();
}

// Where the endpoints run: on the driving io_context, or each on its own.
struct Places {
  asio::io_context& driver;
  OwnThread* client = nullptr;
  OwnThread* server = nullptr;
  asio::io_context& client_io() { return client ? client->io : driver; }
  asio::io_context& server_io() { return server ? server->io : driver; }
  template <class T>
  T run_on(asio::io_context& io, asio::awaitable<T> op) {
    return &io == &driver ? finish(driver, std::move(op)) : finish_on(io, std::move(op));
  }
};

Figures through(Places& at, Target& target, EndpointOptions o, std::size_t bytes, int trips, bool relayed_only) {
  auto& io = at.driver;
  auto server = at.run_on(at.server_io(),
                          Server::start_with_options("127.0.0.1", target.acc.local_endpoint().port(), std::nullopt, o));
  if (!server) throw std::runtime_error(server.error().joined());
  std::string url = server->connection_url();
  if (relayed_only) {
    auto addr = parse_ticket(url.substr(kScheme.size())).value();
    addr.direct.clear();
    url = std::string(kScheme) + serialize_ticket(addr);
  }
  auto client = at.run_on(at.client_io(), Client::connect_with_options(url, std::nullopt, "127.0.0.1", 0, o));
  if (!client) throw std::runtime_error(client.error().joined());
  asio::co_spawn(at.client_io(), Client::run(*client), [](std::exception_ptr, Result<void>) {});
  auto f = measure(io, client->local_endpoint(), bytes, trips);
  (void)at.run_on(at.server_io(), server->shutdown());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int trips = argc > 2 ? std::atoi(argv[2]) : 5000;
  const std::size_t relayed_mib = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 32;
  const int threads = std::max(1, argc > 4 ? std::atoi(argv[4]) : 1);
  const bool own = argc > 5 && std::string_view(argv[5]) == "own";
  std::optional<OwnThread> client_thread, server_thread;
  if (own) {
    client_thread.emplace("tunnel-client");
    server_thread.emplace("tunnel-server");
  }
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::jthread> helpers;
  for (int i = 1; i < threads; ++i) helpers.emplace_back([&io] { io.run(); });
  std::printf("threads %d, endpoints on %s\n", threads, own ? "threads of their own" : "these");
  Places at{io, client_thread ? &*client_thread : nullptr, server_thread ? &*server_thread : nullptr};
  Target target(io);
  const auto direct = measure(io, target.acc.local_endpoint(), mib << 20, trips);
  print("direct TCP", direct, direct);
  // For reference, with "own": the same connection with its far end on a thread of its own, as
  // two processes would have it (the tunnel's endpoints are placed so); the ratios above stay
  // against the one-thread figure, where no end ever waits to be woken.
  std::optional<Figures> split;
  if (own) {
    OwnThread far("tcp-target");
    std::optional<Target> far_target;
    asio::post(far.io, asio::use_future([&] { far_target.emplace(far.io); })).get();
    split = measure(io, far_target->acc.local_endpoint(), mib << 20, trips);
    asio::post(far.io, asio::use_future([&] { far_target.reset(); })).get();
    print("direct TCP, 2 threads", *split, direct);
  }
  EndpointOptions o;
  o.bind = "127.0.0.1:0";
  const auto tunnel = through(at, target, o, mib << 20, trips, false);
  print("tov_proxy direct path", tunnel, direct);
  if (split) std::printf("%-22s %9s       (%.2fx direct TCP, 2 threads)\n", "", "", tunnel.bps / split->bps);
  DevCloud cloud;
  o.relays = {cloud.url};
  print("tov_proxy relayed", through(at, target, o, relayed_mib << 20, std::min(trips, 1000), true), direct);
  work.reset();
  io.stop();
  return 0;
}
