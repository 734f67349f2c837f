// tov_proxy on loopback against direct TCP, in one run: bytes per second of a one-way bulk
// transfer (1 GiB by default) and the round-trip time of 1-byte ping-pongs (p50, p99), first
// over direct TCP, then through Client and Server on the direct path, then relayed through
// tools/bin/dev-cloud's home relay (smaller amounts: the stand-in relay is a Python loop).
// The io_context runs on [threads] threads (default 1): with more, each endpoint keeps to its
// own strand, so the client and server sides of the tunnel, like the two ends of the direct
// connection, can run at once, as in the daemon.
//   cmake -S bench -B build-bench -G Ninja && cmake --build build-bench -j3 --target tov_proxy_bench
//   taskset -c 2,3 build-bench/tov_proxy_bench [MiB] [round trips] [relayed MiB] [threads]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tov_proxy/client.hpp"
#include "tov_proxy/relay_codes.hpp"
#include "tov_proxy/server.hpp"
#include "tov_proxy/test_util.hpp"
#include "loopback_figures.hpp"

namespace {
using namespace tov_proxy;
using namespace tov_proxy::test;
using namespace bench;

Figures through(asio::io_context& io, Target& target, EndpointOptions o, std::size_t bytes, int trips,
                bool relayed_only) {
  auto server = finish(io, Server::start_with_options("127.0.0.1", target.acc.local_endpoint().port(), std::nullopt, o));
  if (!server) throw std::runtime_error(server.error().joined());
  std::string url = server->connection_url();
  if (relayed_only) {
    auto addr = parse_ticket(url.substr(kScheme.size())).value();
    addr.direct.clear();
    url = std::string(kScheme) + serialize_ticket(addr);
  }
  auto client = finish(io, Client::connect_with_options(url, std::nullopt, "127.0.0.1", 0, o));
  if (!client) throw std::runtime_error(client.error().joined());
  asio::co_spawn(io, Client::run(*client), [](std::exception_ptr, Result<void>) {});
  auto f = measure(io, client->local_endpoint(), bytes, trips);
  (void)finish(io, server->shutdown());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int trips = argc > 2 ? std::atoi(argv[2]) : 5000;
  const std::size_t relayed_mib = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 32;
  const int threads = std::max(1, argc > 4 ? std::atoi(argv[4]) : 1);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::jthread> helpers;
  for (int i = 1; i < threads; ++i) helpers.emplace_back([&io] { io.run(); });
  std::printf("threads %d\n", threads);
  Target target(io);
  const auto direct = measure(io, target.acc.local_endpoint(), mib << 20, trips);
  print("direct TCP", direct, direct);
  EndpointOptions o;
  o.bind = "127.0.0.1:0";
  print("tov_proxy direct path", through(io, target, o, mib << 20, trips, false), direct);
  DevCloud cloud;
  o.relays = {cloud.url};
  print("tov_proxy relayed", through(io, target, o, relayed_mib << 20, std::min(trips, 1000), true), direct);
  work.reset();
  io.stop();
  return 0;
}
