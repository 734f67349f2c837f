// Starting a sandbox that has no live handle: a new one is built from its record.
#include <optional>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "driver/apple_vf.hpp"
#include "sandbox/helpers.hpp"
#include "sandbox/manager.hpp"

namespace kel_ctrl::sandbox {

boost::asio::awaitable<Result<SandboxManager::FoundRecord>> SandboxManager::claim_record_for_rebuild(
    std::string id_or_slug, std::string_view purpose) {
  FoundRecord found;
  if (co_await record(id_or_slug)) {
    found.id = std::move(id_or_slug);
  } else {
    CO_TRY_ASSIGN(stored, load_persisted_by_id_or_slug(state_->persistence, id_or_slug));
    found.id = stored.id;
  }
  // One start, restart, stop or delete of this sandbox at a time.
  found.guard = co_await lock_lifecycle(found.id);
  // The record is read under the mutex: a delete that held it before us has removed the
  // sandbox, and a record read earlier would bring it back to life.
  if (auto meta = co_await record(found.id)) {
    found.meta = std::move(*meta);
  } else {
    CO_TRY_ASSIGN(stored, load_persisted_by_id_or_slug(state_->persistence, found.id));
    spdlog::info("Loading sandbox metadata from filesystem for {}: {}", purpose, stored.id);
    found.meta = stored.to_meta(state_->clock());
    found.from_disk = true;
    co_await store_record(found.meta);
  }
  co_return std::move(found);
}

boost::asio::awaitable<Result<void>> SandboxManager::start_new_handle(driver::BackendType kind,
                                                                      driver::VmHandle& handle) {
  if (kind != driver::BackendType::AppleVf) co_return co_await handle.start();
  // The container already exists; only its own tool can start it again.
  auto* container = driver::handle_as<driver::AppleVfHandle>(handle);
  if (!container) co_return std::unexpected(AppError::internal_error("Apple VF backend returns AppleVfHandle"));
  co_return co_await container->start_existing_container();
}

boost::asio::awaitable<void> SandboxManager::recover_guest_mounts(const std::string& id, driver::VmHandle& handle,
                                                                  std::size_t mount_count) {
  if (mount_count == 0) co_return;
  spdlog::info("Ensuring 9p mounts are active for sandbox {} ({} mounts)", id, mount_count);
  auto ran = co_await handle.execute(std::string(kMountRecoveryCommand));
  if (ran) {
    spdlog::info("Mount recovery for sandbox {}: exit_code={}", id, ran->exit_code);
  } else {
    spdlog::warn("Mount recovery failed for sandbox {}: {}", id, ran.error().message());
  }
}

boost::asio::awaitable<void> SandboxManager::renew_expiry(std::string sandbox_id, bool clear_checkpoint) {
  auto now = state_->clock();
  auto g = co_await state_->sandboxes.lock.write();
  auto it = state_->sandboxes.map.find(sandbox_id);
  if (it == state_->sandboxes.map.end()) co_return;
  it->second.created_instant = now;
  it->second.expires_at = models::compute_expires_at(now, it->second.ttl);
  if (clear_checkpoint) it->second.has_checkpoint = false;
}

boost::asio::awaitable<Result<models::SandboxInfo>> SandboxManager::start_sandbox(std::string arg) {
  auto& s = *state_;
  spdlog::info("Starting sandbox (inactive): {}", arg);
  CO_TRY_ASSIGN(found, co_await claim_record_for_rebuild(arg, "start"));
  const std::string id = found.id;
  const models::SandboxMeta& r = found.meta;
  auto& guard = found.guard;

  if (auto lease = co_await lease_shared(id)) {
    auto metrics = co_await lease->handle().get_metrics();
    // A container handle's "running" is what this daemon last did to it: its own start asks the
    // tool whether the container still runs, and starts one killed outside the daemon again.
    if (metrics.running && is_container_kind(r.backend_type)) {
      auto restarted = co_await lease->handle().start();
      if (!restarted) co_return std::unexpected(std::move(restarted).error());
    }
    lease.reset();
    if (metrics.running) {
      guard.reset();
      co_return co_await get_sandbox(id);
    }
    spdlog::info("Sandbox {} has a stale handle (not running), recreating", id);
    // Released without stop or destroy; a command still running on it keeps it until it ends.
    auto stale = co_await remove_handle(id, *guard);
    release_handle(id, std::move(stale));
  }

  CO_TRY_ASSIGN(backend, s.backend_registry->get_backend(r.backend_type));
  auto working_dir = infer_working_directory(r.working_directory, r.mounts);
  auto composed = compose_quoted_start_command(r.start_command, working_dir, r.env_vars);
  if (found.from_disk) spdlog::info("Using fast restart path for sandbox: {}", id);

  const auto params = create_params_from_record(r, std::move(composed));
  CO_TRY_ASSIGN(handle, co_await backend->create_sandbox_with_net(params));
  auto started = co_await start_new_handle(r.backend_type, *handle);
  if (!started) {
    release_handle(id, std::move(handle));
    co_return std::unexpected(std::move(started).error());
  }

  // Host-process back ends run on the host itself: no guest repairs there.
  if (runs_guest_commands(r.backend_type)) co_await recover_guest_mounts(id, *handle, r.mounts.size());
  co_await ensure_localnet_dnat(r.backend_type, *handle, id, r.open_ports);
  co_await renew_expiry(id, true);
  // g++ 12: keep co_await out of call arguments.
  auto replaced = co_await insert_handle(id, std::move(handle), *guard);
  release_handle(id, std::move(replaced));

  // A rebuilt Firecracker guest may have a new address: its siblings' host entries follow it.
  if (is_firecracker_kind(r.backend_type)) co_await sync_firecracker_siblings_etc_hosts();
  co_await refresh_proxy_ports_after_restart(id);
  spdlog::info("Sandbox started successfully: {}", id);
  co_await publish_usage_started_from_meta(id);
  guard.reset();
  co_return co_await get_sandbox(id);
}

boost::asio::awaitable<Result<bool>> SandboxManager::ensure_running(std::string id_or_slug) {
  CO_TRY_ASSIGN(info, co_await get_sandbox(id_or_slug));
  if (info.status == models::SandboxStatus::Running || info.status == models::SandboxStatus::Ready) co_return true;
  spdlog::info("Auto-starting stopped sandbox: {}", info.id);
  CO_TRY_ASSIGN(started, co_await start_sandbox(info.id));
  (void)started;
  co_return false;
}

}  // namespace kel_ctrl::sandbox
