// A sandbox service exposed by one network agent and reached through a second agent's dial
// sidecar, against a direct connection to it, in one run: one-way bulk throughput and 1-byte
// round trips (p50, p99). Both agents run their reconcile passes against tools/bin/dev-cloud;
// the service's sandbox is a handle whose guest is 127.0.0.1.
//   cmake -S bench -B build-bench -G Ninja && cmake --build build-bench -j3 --target network_agent_bench
//   build-bench/network_agent_bench [MiB] [round trips]
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "cli/network_agent.hpp"
#include "loopback_figures.hpp"
#include "sandbox/manager.hpp"

namespace {
using namespace bench;
namespace cli = kel_ctrl::cli;
namespace sandbox = kel_ctrl::sandbox;
namespace driver = kel_ctrl::driver;

// A live sandbox whose guest is the loopback address; it runs nothing.
class LoopbackGuest : public driver::VmHandle {
 public:
  driver::Task<void> start() override { co_return kel_ctrl::Result<void>{}; }
  driver::Task<void> stop() override { co_return kel_ctrl::Result<void>{}; }
  driver::Task<kel_ctrl::models::ExecuteCommandResponse> execute(std::string) override {
    co_return kel_ctrl::models::ExecuteCommandResponse{};
  }
  driver::Task<void> run_interactive_shell(std::optional<std::string>) override {
    co_return std::unexpected(kel_ctrl::AppError::internal_error("no shell"));
  }
  asio::awaitable<driver::VmMetrics> get_metrics() override { co_return driver::VmMetrics{.running = true}; }
  std::optional<driver::VmAddresses> vm_addresses() const override {
    return driver::VmAddresses{"127.0.0.1", "127.0.0.1"};
  }
};

sandbox::SandboxManager manager_in(asio::io_context& io, const std::filesystem::path& dir) {
  ::setenv("KEL_DATA_DIR", dir.c_str(), 1);
  // The start-up result has no empty state: carry it in an optional.
  auto made = run(io, []() -> asio::awaitable<std::optional<sandbox::SandboxManager::StartupResult>> {
    co_return co_await sandbox::SandboxManager::new_inner(false);
  }());
  if (!*made) throw std::runtime_error(made->error().joined());
  return std::move(**made);
}

asio::awaitable<bool> make_live(sandbox::SandboxManager m, std::string id) {
  auto meta = kel_ctrl::models::SandboxMeta::create(id, "App", id, kel_ctrl::models::SandboxType::Shell, "alpine", {},
                                                    3600, std::nullopt, driver::BackendType::AppleVirt, std::nullopt,
                                                    std::nullopt);
  co_await m.store_record(meta);
  auto guard = co_await m.lock_lifecycle(id);
  (void)co_await m.insert_handle(id, std::make_unique<LoopbackGuest>(), guard);
  co_return true;
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int trips = argc > 2 ? std::atoi(argv[2]) : 5000;
  ::setenv("TOV_PROXY_BIND", "127.0.0.1:0", 1);
  ::setenv("TOV_PROXY_RELAYS", "", 1);
  ::setenv("USAGE_NATS_URL", "", 1);
  asio::io_context io;
  Target target(io);
  const auto port = target.acc.local_endpoint().port();
  char tmpl[] = "/tmp/network-agent-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "b");

  const std::string service = "{\"name\":\"svc\",\"port\":" + std::to_string(port) +
                              ",\"sandbox_kind\":\"local\",\"sandbox_ref\":\"sb-svc\"}";
  DevCloud cloud({"--service", service});
  auto exposing = manager_in(io, dir / "a");
  auto dialling = manager_in(io, dir / "b");
  (void)run(io, make_live(exposing, "sb-svc"));

  cli::NetworkAgentArgs a_args, b_args;
  a_args.skip_hosts_sync = b_args.skip_hosts_sync = true;
  b_args.listen_host = "127.0.0.2";  // the service itself holds 127.0.0.1 on that port
  cli::ExposedMap a_exposed, b_exposed;
  cli::DialMap a_dials, b_dials;
  // One pass each: the first agent exposes the service, the second dials it.
  for (auto pass : {run(io, cli::network_agent_reconcile(exposing, cloud.url, "tok", a_args, a_exposed, a_dials)),
                    run(io, cli::network_agent_reconcile(dialling, cloud.url, "tok", b_args, b_exposed, b_dials))})
    if (!pass) throw std::runtime_error(pass.error().message());
  if (a_exposed.size() != 1 || b_dials.tasks.size() != 1) throw std::runtime_error("service not exposed and dialled");

  const auto direct = measure(io, target.acc.local_endpoint(), mib << 20, trips);
  print("direct TCP", direct, direct);
  const tcp::endpoint sidecar(asio::ip::make_address("127.0.0.2"), port);
  print("agent sidecar", measure(io, sidecar, mib << 20, trips), direct);

  for (auto& [key, task] : b_dials.tasks) task.abort();
  for (auto& [key, entry] : a_exposed) (void)run(io, entry.server.shutdown());
  settle(io);
  std::filesystem::remove_all(dir);
  return 0;
}
