// tovvmd: options, logging, the entitlement preflight, the state file and the user token, the
// sandbox manager and the local API, the peer-to-peer tunnel to the API, the cloud
// registration with its heartbeat, the network agent, then the wait for a shutdown signal and the shutdown.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "auth/auth.hpp"
#include "runtime/abortable.hpp"
#include "daemon/args.hpp"
#include "daemon/cloud.hpp"
#include "daemon/credentials.hpp"
#include "daemon/env.hpp"
#include "daemon/local_api.hpp"
#include "daemon/network_agent.hpp"
#include "daemon/network_members.hpp"
#include "daemon/preflight.hpp"
#include "daemon/shutdown.hpp"
#include "daemon/state.hpp"
#include "sandbox/manager.hpp"
#include "sandbox/vm_power_down.hpp"
#include "tov_proxy/server.hpp"
#include "tov_proxy/ticket.hpp"
#include "utils/data_dir.hpp"

namespace {

namespace asio = boost::asio;
using kel_ctrl::general::Result;

const kel_ctrl::utils::DataDirSource data_dir = kel_ctrl::utils::get_tovu_data_dir;

asio::awaitable<Result<void>> run(tovvmd::Args args, std::string msb_host) {
  const auto cloud_url = tovvmd::resolve_cloud_url(args);
  const auto auth_url = tovvmd::resolve_auth_url(args);
  const auto relay = tovvmd::resolve_relay_url(args);
  const auto display_name = tovvmd::resolve_display_name(args);

  auto backend_id = kel_ctrl::general::context(tovvmd::load_or_init_state(data_dir, args.backend_id),
                                               "loading daemon state from ~/.tovu/daemon.json");
  if (!backend_id) co_return std::unexpected(std::move(backend_id).error());
  spdlog::info("tovvmd: starting backend_id={} api_port={} cloud_url={}{}", *backend_id, args.api_port, cloud_url,
               relay ? " relay=" + *relay : "");

  CO_TRY_ASSIGN(jwt, co_await tovvmd::resolve_user_token(data_dir, auth_url));
  kel_ctrl::auth::SharedUserToken user_token(jwt);

  // MSB_SERVER_HOST was exported by main before the runtime's threads started.
  CO_TRY_ASSIGN(manager, co_await kel_ctrl::sandbox::SandboxManager::new_with_host(msb_host));
  CO_TRY_ASSIGN(api_task, co_await tovvmd::ensure_local_api_running(args.api_port, msb_host, manager, user_token));

  auto started = co_await tov_proxy::Server::start_with_host("127.0.0.1", args.api_port, relay);
  if (!started) {
    co_return std::unexpected(std::move(started).error().context(
        fmt::format("tunnel proxy failed to start on API port {}", args.api_port)));
  }
  auto tunnel = std::make_shared<tov_proxy::Server>(std::move(*started));
  const std::string connection_url = tunnel->connection_url();
  spdlog::info("tovvmd: tunnel up ticket={}", tov_proxy::shorten(connection_url));

  auto request = tovvmd::build_registration(*backend_id, args.api_port, display_name, connection_url);
  CO_TRY(co_await tovvmd::register_at_startup(cloud_url, jwt, std::move(request)));

  auto ex = co_await asio::this_coro::executor;
  tovvmd::HeartbeatState beat{.cloud_url = cloud_url,
                              .auth_url = auth_url,
                              .backend_id = *backend_id,
                              .display_name = display_name,
                              .api_port = args.api_port,
                              .token = user_token,
                              .current_connection_url = [tunnel] { return tunnel->current_connection_url(); },
                              .last_url = connection_url,
                              .data_dir = data_dir,
                              .list_members = kel_ctrl::network_client::list_my_members,
                              .sandboxes = tovvmd::manager_exposure(manager),
                              .period = tovvmd::heartbeat_period_from_env()};
  auto heartbeat = tovvmd::spawn_abortable(ex, tovvmd::run_heartbeat(std::move(beat)), "heartbeat");

  std::optional<tovvmd::NetworkAgentTask> agent;
  if (!args.disable_network_agent) {
    agent = tovvmd::NetworkAgentTask::spawn(ex, tovvmd::network_agent_args(args, *backend_id, display_name, relay),
                                            manager, cloud_url, auth_url, user_token);
  }

  co_await tovvmd::wait_for_shutdown();
  spdlog::info("tovvmd: shutdown signal received");
  // The VMs end with this process: their guests are asked to power down now, all at once, and
  // the exit waits for them within one bound.
  auto vms = co_await kel_ctrl::sandbox::begin_vm_power_down(
      manager, std::chrono::steady_clock::now() + tovvmd::kVmPowerDownWait);
  heartbeat.abort();
  if (agent) co_await agent->stop(tovvmd::shutdown_wait_from_env(tovvmd::kNetworkAgentStopWait));
  // The token the heartbeat stored last, which may be newer than the start-up one.
  (void)co_await tovvmd::deregister_backend(cloud_url, *backend_id, user_token.get(),
                                            tovvmd::shutdown_wait_from_env(tovvmd::kDeregisterTimeout));
  if (auto down = co_await tunnel->shutdown(); !down)
    spdlog::warn("tovvmd: tunnel server shutdown failed: {}", down.error().joined());
  if (api_task) api_task->abort();
  if (auto down = co_await vms->wait(); down.asked > 0)
    spdlog::info("tovvmd: {} of {} VM(s) powered down", down.stopped, down.asked);
  spdlog::info("tovvmd: stopped");
  co_return Result<void>{};
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that closes its socket must not end the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  tovvmd::init_logging();
  auto parsed = tovvmd::parse_args(argc, argv);
  if (auto* exit = std::get_if<tovvmd::ParseExit>(&parsed)) {
    std::fputs(exit->output.c_str(), exit->code == 0 ? stdout : stderr);
    return exit->code;
  }
  auto args = std::get<tovvmd::Args>(std::move(parsed));
  if (auto checked = tovvmd::preflight_macos_entitlements(); !checked) {
    spdlog::error("{}", checked.error().joined());
    return 1;
  }
  // setenv is not thread-safe: the variable is set before any worker thread exists.
  auto msb_host = tovvmd::resolve_msb_host(args);
  ::setenv("MSB_SERVER_HOST", msb_host.c_str(), 1);

  asio::io_context io;
  std::optional<Result<void>> outcome;
  asio::co_spawn(io, run(std::move(args), std::move(msb_host)),
                 [&](std::exception_ptr e, Result<void> r) {
                   if (e) r = kel_ctrl::general::fail("start-up ended by an unexpected exception");
                   outcome = std::move(r);
                   io.stop();
                 });
  unsigned n = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::jthread> workers;
  for (unsigned i = 1; i < n; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  io.stop();
  // Tasks left running (a network agent that did not stop in time) end with the process: a
  // worker still inside one of their blocking steps must not hold the exit up.
  for (auto& w : workers) w.detach();
  const int code = outcome && !*outcome ? 1 : 0;
  if (code) std::fprintf(stderr, "%s\n", outcome->error().report().c_str());
  spdlog::default_logger()->flush();
  std::fflush(nullptr);
  std::_Exit(code);
}
