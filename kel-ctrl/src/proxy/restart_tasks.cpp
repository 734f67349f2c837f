/*
 * Brings a sandbox back in the background while the restart tracker tells pollers how far it is.
 * The tasks start or restart through the manager, most of them probe the app's port, and the
 * outcome is published as a Ready or Failed phase by hold, which keeps it visible for a while
 * before removing it. The recovery after a failed forward publishes nothing and just clears the
 * entry its caller began. The tracker is the state they share with request handling, and the time
 * stamp in an entry decides who may remove it.
 */
#include "proxy/restart_tasks.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "proxy/readiness.hpp"
#include "proxy/lookups.hpp"
#include "runtime/abortable.hpp"
#include "runtime/executor.hpp"
#include "runtime/sleep.hpp"

namespace kel_ctrl::proxy {

namespace asio = boost::asio;
using sandbox::RestartPhase;
using sandbox::RestartState;

namespace {

// Writes the phase, waits, then removes the entry unless someone wrote a newer one meanwhile.
asio::awaitable<void> hold(sandbox::SandboxManager& manager, const std::string& id, RestartPhase phase,
                           std::chrono::milliseconds how_long) {
  // The time is read once and serves both as the entry's stamp and as the key for its removal. If
  // another restart writes its own entry during the wait, the stamps differ and that entry
  // survives.
  const auto at = manager.state().clock();
  RestartState entry{id, std::move(phase), at};
  co_await manager.set_restart_state(id, std::move(entry));
  co_await runtime::sleep_for(how_long);
  co_await manager.clear_restart_state_if(id, at);
}

// Leaves the entry in place, so a task that calls this must end in hold, which overwrites the
// phase and later removes it.
asio::awaitable<void> set_phase(sandbox::SandboxManager& manager, const std::string& id, RestartPhase phase) {
  RestartState entry{id, std::move(phase), manager.state().clock()};
  co_await manager.set_restart_state(id, std::move(entry));
}

// The entry's host port when it records one, else the back end's mapping, else the guest port.
asio::awaitable<std::string> probe_address(sandbox::SandboxManager& manager, const std::string& id,
                                           const std::string& subdomain, std::uint16_t guest_port) {
  auto entry = co_await manager.get_sandbox_by_subdomain(subdomain);
  std::optional<std::uint16_t> port;
  if (entry && entry->host_port) port = entry->host_port;
  if (!port) port = co_await get_host_port_for_guest(manager, id, guest_port);
  co_return fmt::format("127.0.0.1:{}", port.value_or(guest_port));
}

}  // namespace

void spawn_restart_task(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  (void)runtime::spawn_abortable(runtime::without_strand(ex), std::move(task), "Background restart task");
}

// The parameters are taken by value because the task runs detached and outlives the request that
// started it; references would dangle after the first suspension.
asio::awaitable<void> subdomain_restart_task(sandbox::SandboxManager manager, std::string sandbox_id,
                                             std::string subdomain, std::uint16_t port, RoutingTimings timings) {
  spdlog::info("Background restart starting for sandbox {}", sandbox_id);
  auto started = co_await manager.ensure_running(sandbox_id);
  if (!started) {
    const auto text = started.error().message();
    spdlog::error("Background restart failed for {}: {}", sandbox_id, text);
    auto failed = RestartPhase::failed(text);
    // The error text goes into the tracker as well as the log, so a poller can see why the start
    // failed for as long as failed_hold lasts.
    co_await hold(manager, sandbox_id, std::move(failed), timings.failed_hold);
    co_return;
  }
  RestartPhase warming{RestartPhase::Kind::WarmingUp, {}};
  // A started sandbox does not yet mean a listening app, so the tracker shows WarmingUp while the
  // probe runs.
  co_await set_phase(manager, sandbox_id, std::move(warming));
  // The address is worked out after the start, so that a port mapping made by it can be found.
  auto address = co_await probe_address(manager, sandbox_id, subdomain, port);
  // With the default probe timings, ten connects that all time out take about 10 * 500 + 9 * 1000
  // = 14000 ms before the task gives up.
  if (co_await probe_tcp_readiness(address, 10, timings.probe)) {
    spdlog::info("Background restart completed for sandbox {}", sandbox_id);
    RestartPhase ready{RestartPhase::Kind::Ready, {}};
    co_await hold(manager, sandbox_id, std::move(ready), timings.ready_hold);
  } else {
    spdlog::warn("Background restart: probe failed for sandbox {} at {}", sandbox_id, address);
    auto failed = RestartPhase::failed("Service not reachable after start");
    co_await hold(manager, sandbox_id, std::move(failed), timings.failed_hold);
  }
}

// No port is known here, so nothing is probed: Ready means that the sandbox was started, not that
// its app answers.
asio::awaitable<void> boot_status_restart_task(sandbox::SandboxManager manager, std::string sandbox_id,
                                               RoutingTimings timings) {
  spdlog::info("Background restart (from boot_status poll) starting for sandbox {}", sandbox_id);
  auto started = co_await manager.ensure_running(sandbox_id);
  if (started) {
    spdlog::info("Background restart (from boot_status poll) completed for sandbox {}", sandbox_id);
    RestartPhase ready{RestartPhase::Kind::Ready, {}};
    co_await hold(manager, sandbox_id, std::move(ready), timings.ready_hold);
  } else {
    const auto text = started.error().message();
    spdlog::error("Background restart (from boot_status poll) failed for {}: {}", sandbox_id, text);
    auto failed = RestartPhase::failed(text);
    co_await hold(manager, sandbox_id, std::move(failed), timings.failed_hold);
  }
}

// Sets no phase at the beginning, because proxy_to_running_sandbox writes WarmingUp before it
// spawns this task. The sandbox is restarted only after the first long probe has failed, which
// spares one whose app is merely slow to come up.
asio::awaitable<void> background_probe_task(sandbox::SandboxManager manager, std::string sandbox_id,
                                            std::string subdomain, std::uint16_t port, RoutingTimings timings) {
  auto address = co_await probe_address(manager, sandbox_id, subdomain, port);
  if (co_await probe_tcp_readiness(address, 10, timings.probe)) {
    spdlog::info("Background probe: sandbox {} ready at {}", sandbox_id, address);
    RestartPhase ready{RestartPhase::Kind::Ready, {}};
    co_await hold(manager, sandbox_id, std::move(ready), timings.ready_hold);
    co_return;
  }
  spdlog::warn("Background probe: sandbox {} FAILED at {} — attempting restart", sandbox_id, address);
  auto restarted = co_await manager.restart_sandbox(sandbox_id);
  if (!restarted) {
    const auto text = restarted.error().message();
    spdlog::error("Background probe: restart failed for sandbox {}: {}", sandbox_id, text);
    auto failed = RestartPhase::failed(text);
    co_await hold(manager, sandbox_id, std::move(failed), timings.failed_hold);
    co_return;
  }
  spdlog::info("Background probe: sandbox {} restarted, re-probing", sandbox_id);
  // The mapping is asked directly instead of through probe_address, which prefers the port
  // recorded in the proxy entry; that one may date from before the restart.
  auto mapped = co_await get_host_port_for_guest(manager, sandbox_id, port);
  auto second = fmt::format("127.0.0.1:{}", mapped.value_or(port));
  // The second round gets 15 attempts because the guest has just booted; by the default timings
  // that is up to 15 * 500 + 14 * 1000 = 21500 ms.
  if (co_await probe_tcp_readiness(second, 15, timings.probe)) {
    RestartPhase ready{RestartPhase::Kind::Ready, {}};
    co_await hold(manager, sandbox_id, std::move(ready), timings.ready_hold);
  } else {
    auto failed = RestartPhase::failed("Service not reachable after restart");
    co_await hold(manager, sandbox_id, std::move(failed), timings.failed_hold);
  }
}

asio::awaitable<void> proxy_error_recovery_task(sandbox::SandboxManager manager, std::string sandbox_id,
                                                models::MonoTime started_at) {
  spdlog::info("Background restart (proxy error recovery) starting for sandbox {}", sandbox_id);
  auto restarted = co_await manager.restart_sandbox(sandbox_id);
  if (!restarted)
    spdlog::error("Background restart (proxy error recovery) failed for {}: {}", sandbox_id,
                  restarted.error().message());
  // Runs after success and failure alike, so the entry never outlives the attempt. The stamp came
  // from try_begin_restart_at, hence an entry written later by someone else stays.
  co_await manager.clear_restart_state_if(sandbox_id, started_at);
}

}  // namespace kel_ctrl::proxy
