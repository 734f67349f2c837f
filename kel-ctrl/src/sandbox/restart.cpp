// Restarting a sandbox: whatever runs is stopped, and a new instance is built from its record.
#include <algorithm>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "driver/apple_vf.hpp"
#include "sandbox/helpers.hpp"
#include "sandbox/manager.hpp"
#include "utils/unicode_text.hpp"
#include "runtime/sleep.hpp"

namespace kel_ctrl::sandbox {
namespace {

std::string trimmed(std::string_view text) { return std::string(utils::trim_unicode_space(text)); }

// Apple's tool reports the old instance's resources as busy for a while after a stop.
boost::asio::awaitable<Result<std::unique_ptr<driver::VmHandle>>> build_apple_container(
    const driver::VmBackend& backend, const driver::CreateParams& params,
    const SandboxManager::State::AppleRestartWaits& waits) {
  // The parameters are references held across suspensions, so the caller must await this directly
  // and keep them alive meanwhile.
  const std::string& id = params.id;
  spdlog::info("Apple VF restart: calling create_sandbox for {}", id);
  // Five retries make up to six attempts. With a first delay of 1000 ms and a maximum of 4000 ms,
  // the pauses are 1000, 2000, 4000, 4000 and 4000 ms.
  int retries_left = 5;
  auto delay = waits.first_busy_backoff;
  while (true) {
    auto built = co_await backend.create_sandbox(params);
    if (built) {
      spdlog::info("Apple VF restart: create_sandbox succeeded for {}", id);
      co_return built;
    }
    auto text = built.error().message();
    // Only a busy resource is worth waiting for; any other error goes back to the caller unchanged
    // at once.
    if (!is_apple_busy_error(text)) {
      spdlog::error("Apple VF restart failed for sandbox {}: create_sandbox error: {}", id, text);
      co_return built;
    }
    if (retries_left == 0) {
      spdlog::error("Apple VF restart failed for sandbox {}: resource still busy after 5 retries. Original: {}", id,
                    text);
      co_return std::unexpected(AppError::sandbox_creation_failed(fmt::format(
          "Failed to restart sandbox {}: Apple VF resource is still busy after 5 retries. The previous VM may not "
          "have shut down correctly. Try waiting a few seconds and retry, or use force-stop if available. Original "
          "error: {}",
          id, text)));
    }
    --retries_left;
    spdlog::warn("Apple VF resource still busy for sandbox {}, retrying in {}ms ({} retries left)", id, delay.count(),
                 retries_left);
    co_await runtime::sleep_for(delay);
    delay = std::min(delay * 2, waits.max_busy_backoff);
  }
}

// Writes the start script into the guest and launches it detached; only logs.
boost::asio::awaitable<void> relaunch_start_command(const std::string& id, const models::SandboxMeta& r,
                                                    driver::VmHandle& handle) {
  // The caller has checked that a start command is present and not empty. Nothing is returned, so
  // a failure here leaves the restart itself successful.
  const std::string& command = *r.start_command;
  spdlog::info("Executing start_command after restart for sandbox {}: {}", id, command);
  auto script = build_start_script(r.env_vars, infer_working_directory(r.working_directory, r.mounts), command);
  auto written = co_await handle.execute(start_script_write_command(script));
  if (!written) {
    spdlog::error("Failed to write start script for sandbox {}: {}", id, written.error().message());
    co_return;
  }
  // The call can succeed while the command inside the guest fails. Launching after that would run
  // a missing or incomplete script, so both cases end here.
  if (written->exit_code != 0) {
    spdlog::error("Failed to write start script for sandbox {} (exit_code={}): {}", id, written->exit_code,
                  trimmed(written->output));
    co_return;
  }
  auto launched = co_await handle.execute(std::string(kStartScriptLaunchCommand));
  if (launched) {
    spdlog::info("start_command launched after restart for sandbox {} (exit_code={}): {}", id, launched->exit_code,
                 trimmed(launched->output));
  } else {
    spdlog::error("start_command failed after restart for sandbox {}: {}. Command was: {}", id,
                  launched.error().message(), command);
  }
}

}  // namespace

// Works in a fixed order under the sandbox's claim: end usage and tunnels, take the old handle out
// of the map and stop it, build and start a new instance from the stored metadata, restore mounts,
// DNAT and the start command, and only then publish the new handle. Failures while stopping are
// logged and passed over; failures to create or start the new instance are returned.
boost::asio::awaitable<Result<models::SandboxInfo>> SandboxManager::restart_sandbox(std::string arg) {
  auto& s = *state_;
  spdlog::info("Restarting sandbox: {}", arg);
  // Serialised with start, stop and rehydration of this sandbox, so no two instances ever run.
  CO_TRY_ASSIGN(found, co_await claim_record_for_rebuild(arg, "restart"));
  // The id is a copy, but r and guard refer into found, which therefore has to outlive every step
  // below.
  const std::string id = found.id;
  const models::SandboxMeta& r = found.meta;
  auto& guard = found.guard;
  const auto kind = r.backend_type;
  const bool avf = kind == driver::BackendType::AppleVf;

  co_await publish_usage_stopped(id, "restart");
  if (avf) spdlog::info("Apple VF restart: got metadata for {}, stopping any in-memory handle", id);
  co_await kill_tunnels_for(id, "Killed SSH tunnel: {}");

  auto old = co_await remove_handle(id, *guard);
  // Noted now because old is empty after the reset, while the choice of settling time below still
  // depends on it.
  const bool had_handle = old != nullptr;
  if (old) {
    if (avf) spdlog::info("Apple VF restart: removed in-memory handle for {}, calling stop", id);
    // A failed stop does not end the restart: the handle is dropped next either way, and the
    // rebuild goes on.
    if (auto stopped = co_await old->stop(); !stopped) {
      spdlog::warn("Error stopping sandbox {} during restart: {}", id, stopped.error().message());
    }
    if (avf) spdlog::info("Apple VF restart: stop completed for {}, dropping handle", id);
    try {
      old.reset();
    } catch (...) {
      spdlog::warn(
          "Panic occurred while dropping handle for sandbox {} during restart (this may be expected for Apple VF "
          "backends)",
          id);
    }
  } else if (avf) {
    spdlog::info("Apple VF restart: no in-memory handle for {}", id);
  }

  const auto& waits = s.apple_restart_waits;
  if (avf) {
    spdlog::info("Apple VF restart: stop phase done (had_handle={})", had_handle);
    if (had_handle) {
      spdlog::info("Apple VF restart: waiting for resource cleanup (1s) for {}", id);
      co_await runtime::sleep_for(waits.settle_after_stop);
    } else {
      spdlog::info("Apple VF restart: waiting for stale resources (500ms) for {}", id);
      co_await runtime::sleep_for(waits.settle_without_handle);
    }
    spdlog::info("Apple VF restart: resource cleanup wait done for {}", id);
    spdlog::info("Apple VF restart: ensuring container is stopped via container API for {}", id);
    // Runs even without a handle, since a container may be left that this process holds no handle
    // for. Failure is only a warning because the container may already be stopped.
    if (auto stopped = co_await driver::apple_vf::stop_container_by_id(id, waits.container_stop_timeout)) {
      spdlog::info("Apple VF restart: container stop via API done for {}", id);
    } else {
      spdlog::warn("Apple VF restart: stop_container_by_id failed (container may already be stopped): {}",
                   stopped.error().message());
    }
  }

  {
    // Lines and byte count go together under one write lock, so the new instance starts with an
    // empty log and a matching count. The block ends the lock before the slow build.
    auto g = co_await s.logs.lock.write();
    s.logs.map.erase(id);
    s.log_bytes.erase(id);
  }

  // From here on the old handle is gone, so an error returns with no handle stored for this
  // sandbox.
  CO_TRY_ASSIGN(backend, s.backend_registry->get_backend(kind));
  auto working_dir = infer_working_directory(r.working_directory, r.mounts);
  // Guests get their start command relaunched through a script below; a host-process sandbox
  // gets no guest script, so its back end runs the command itself, as at create.
  const bool guest = runs_guest_commands(kind);
  // Exactly one side gets the start command. Passing it for a guest too would run it twice, once
  // by the back end and once by the script.
  auto params = create_params_from_record(
      r, guest ? std::nullopt : compose_quoted_start_command(r.start_command, working_dir, r.env_vars));
  params.id = id;

  std::unique_ptr<driver::VmHandle> handle;
  if (avf) {
    CO_TRY_ASSIGN(built, co_await build_apple_container(*backend, params, waits));
    handle = std::move(built);
  } else {
    CO_TRY_ASSIGN(built, co_await backend->create_sandbox_with_net(params));
    handle = std::move(built);
  }

  if (avf) {
    spdlog::info("Apple VF restart: calling start_existing_container (container start) for {}", id);
  } else {
    spdlog::info("Starting sandbox {} (backend {})", id, driver::debug_name(kind));
  }
  auto started = co_await start_new_handle(kind, *handle);
  // The new handle has not been stored yet, so it is released here; expiry, mounts and forwards
  // are left alone.
  if (!started) {
    release_handle(id, std::move(handle));
    co_return std::unexpected(std::move(started).error());
  }
  if (avf) spdlog::info("Apple VF restart: start_existing_container succeeded for {}", id);

  co_await renew_expiry(id, false);
  // Mounts come back before the start command is launched, because its working directory can be
  // derived from them.
  if (guest) co_await recover_guest_mounts(id, *handle, r.mounts.size());
  co_await ensure_localnet_dnat(kind, *handle, id, r.open_ports);
  if (guest && r.start_command && !r.start_command->empty()) co_await relaunch_start_command(id, r, *handle);

  // g++ 12: keep co_await out of call arguments.
  auto replaced = co_await insert_handle(id, std::move(handle), *guard);
  // The handle has been moved into the map, so steps that use it directly have to stay above the
  // insert.
  release_handle(id, std::move(replaced));
  if (avf) spdlog::info("Apple VF restart: stored handle in map for {}", id);
  // A rebuilt Firecracker guest may have a new address: its siblings' host entries follow it.
  if (is_firecracker_kind(kind)) co_await sync_firecracker_siblings_etc_hosts();
  co_await refresh_proxy_ports_after_restart(id);

  if (avf) spdlog::info("Apple VF restart: fetching sandbox info for {}", id);
  // The changes are complete, so the claim ends here and the lookup runs without it; nothing below
  // may use the guard.
  guard.reset();
  CO_TRY_ASSIGN(info, co_await get_sandbox(id));
  spdlog::info("Sandbox restarted successfully: {}", id);
  co_await publish_usage_started_from_meta(id);
  co_return info;
}

}  // namespace kel_ctrl::sandbox
