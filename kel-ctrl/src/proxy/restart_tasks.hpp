#pragma once
// The detached recoveries behind the subdomain route: start or restart a sandbox, check that its
// app answers, and publish the progress in the manager's restart tracker for the boot page.
// Each task removes only a tracker entry it wrote itself, so a later restart's entry stays.
#include <cstdint>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "proxy/routing_settings.hpp"
#include "sandbox/manager.hpp"

namespace kel_ctrl::proxy {

// A sandbox that was not running: ensure_running, then probe the app's port (10 attempts).
boost::asio::awaitable<void> subdomain_restart_task(sandbox::SandboxManager manager, std::string sandbox_id,
                                                    std::string subdomain, std::uint16_t port, RoutingTimings timings);
// A boot-status poll found it stopped: ensure_running only.
boost::asio::awaitable<void> boot_status_restart_task(sandbox::SandboxManager manager, std::string sandbox_id,
                                                      RoutingTimings timings);
// Its app did not answer the probe: probe at length, then restart and probe again (15 attempts).
boost::asio::awaitable<void> background_probe_task(sandbox::SandboxManager manager, std::string sandbox_id,
                                                   std::string subdomain, std::uint16_t port, RoutingTimings timings);
// A restartable forward failed: restart, then drop the entry `started_at` names.
boost::asio::awaitable<void> proxy_error_recovery_task(sandbox::SandboxManager manager, std::string sandbox_id,
                                                       models::MonoTime started_at);

// Runs `task` detached beside (not on) the caller's strand; what escapes it is logged.
void spawn_restart_task(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task);

}  // namespace kel_ctrl::proxy
