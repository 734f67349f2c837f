// Serves the API on 127.0.0.1:<port> exactly as the daemon starts it, with <threads> I/O
// threads, until killed. Usage: api_health_server <port> <threads>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/spdlog.h>

#include "api/server.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const int threads = std::max(1, std::atoi(argv[2]));
  spdlog::set_level(spdlog::level::warn);
  boost::asio::io_context io(threads);
  auto state = kel_ctrl::api::ApiState::from_env(port);
  boost::asio::co_spawn(io, kel_ctrl::api::start_api_server_with_state(std::move(state), port, "127.0.0.1"),
                        [](std::exception_ptr, kel_ctrl::Result<void> r) {
                          if (!r) spdlog::error("API server ended: {}", r.error().message());
                          std::exit(1);
                        });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
}
