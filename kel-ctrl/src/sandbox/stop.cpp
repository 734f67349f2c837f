// Stopping a sandbox: the live instance ends, memory forgets it, sandbox.yaml stays.
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "sandbox/helpers.hpp"
#include "sandbox/manager.hpp"
#include "sandbox/owner_record.hpp"
#include "sandbox/reattach_handle.hpp"

namespace kel_ctrl::sandbox {

// The two locks are taken one after the other, never together: the block ends the first guard
// before the second is awaited. `log_bytes` is changed under the logs lock along with the log map.
// Erasing an absent id does nothing, so a repeated call is harmless.
boost::asio::awaitable<void> SandboxManager::forget_in_memory(std::string sandbox_id) {
  auto& s = *state_;
  {
    auto g = co_await s.sandboxes.lock.write();
    s.sandboxes.map.erase(sandbox_id);
  }
  auto g = co_await s.logs.lock.write();
  s.logs.map.erase(sandbox_id);
  s.log_bytes.erase(sandbox_id);
}

// The id is settled before locking because the lifecycle lock is keyed by it; locking under a slug
// would not exclude work done under the id. When the lookup fails, the input itself serves as the
// id, and the caller finds out later that nothing is there.
boost::asio::awaitable<std::pair<std::string, LifecycleGuard>> SandboxManager::resolve_and_lock(std::string id_or_slug) {
  // The lookup also brings a stored sandbox back live, so the caller acts on its instance.
  auto found = co_await get_sandbox(id_or_slug);
  std::string id = found ? found->id : std::move(id_or_slug);
  auto guard = co_await lock_lifecycle(id);
  co_return std::pair<std::string, LifecycleGuard>(std::move(id), std::move(guard));
}

// Looks in memory first, then in the stored records. An unknown name comes back unchanged, not as
// an error.
boost::asio::awaitable<std::string> SandboxManager::resolve_id(std::string id_or_slug) {
  if (co_await record(id_or_slug)) co_return id_or_slug;
  auto stored = load_persisted_by_id_or_slug(state_->persistence, id_or_slug);
  co_return stored ? stored->id : id_or_slug;
}

boost::asio::awaitable<Result<void>> SandboxManager::stop(std::string id_or_slug) {
  auto& s = *state_;
  auto [id, guard] = co_await resolve_and_lock(std::move(id_or_slug));
  spdlog::info("Stopping sandbox: {}", id);
  co_await publish_usage_stopped(id, "stop");

  {
    auto g = co_await s.sandboxes.lock.read();
    if (auto it = s.sandboxes.map.find(id); it != s.sandboxes.map.end()) {
      // to_persisted takes these two values as arguments, so they are carried over from the stored
      // file; otherwise this save would wipe them. If the file can't be loaded, both stay empty.
      std::optional<models::LinkConfig> link;
      std::optional<std::string> micro_id;
      if (auto stored = s.persistence.load_sandbox_metadata(id)) {
        link = std::move(stored->link_config);
        micro_id = std::move(stored->micro_id);
      }
      if (auto saved = s.persistence.save_sandbox_metadata(it->second.to_persisted(link, micro_id)); !saved) {
        spdlog::warn("Failed to persist sandbox metadata when stopping {}: {}", id, saved.error().message());
      }
    }
  }

  bool live = false;
  {
    auto g = co_await s.handles.lock.read();
    live = s.handles.map.contains(id);
  }
  // With a ReattachHandle in the map, a sandbox run by another live process takes the same path
  // below as a local one. Without such an owner, remove_handle comes back empty and the caller
  // gets "not found".
  if (!live) {
    auto owner = read_owner_json(s.persistence.sandboxes_dir(), id);
    if (owner && *owner && owned_by_other_live_process(**owner)) {
      co_await insert_handle_if_vacant(id, std::make_unique<ReattachHandle>(**owner, true));
    }
  }

  auto handle = co_await remove_handle(id, guard);
  if (!handle) co_return std::unexpected(AppError::sandbox_not_found(id));
  if (auto stopped = co_await handle->stop(); !stopped) {
    // Another process runs this VM and refused: it still runs, so nothing is forgotten.
    if (driver::handle_as<ReattachHandle>(*handle)) {
      spdlog::warn("Error stopping sandbox {}: {}", id, stopped.error().message());
      // Put back while the lifecycle guard is still held, so a later stop can find the handle
      // again.
      co_await insert_handle_if_vacant(id, std::move(handle));
      co_return std::unexpected(stopped.error());
    }
    // For any other handle type a failed stop is only logged: the handle is released, memory is
    // cleared and the caller gets success.
    spdlog::warn("Error stopping sandbox {}: {}", id, stopped.error().message());
  }
  release_handle(id, std::move(handle));
  co_await forget_in_memory(id);
  spdlog::info("Sandbox stopped: {}", id);
  co_return Result<void>{};
}

// Takes the id as it is, without resolving a slug, and does not save the record. A missing handle
// or a failed stop only logs a warning; memory is cleared either way.
boost::asio::awaitable<void> SandboxManager::force_stop_sandbox(std::string sandbox_id) {
  auto guard = co_await lock_lifecycle(sandbox_id);
  spdlog::info("Force stopping sandbox: {}", sandbox_id);
  co_await publish_usage_stopped(sandbox_id, "kill");
  if (auto handle = co_await remove_handle(sandbox_id, guard)) {
    if (auto stopped = co_await handle->stop(); !stopped) {
      spdlog::warn("Error during force stop of sandbox {}: {}", sandbox_id, stopped.error().message());
    }
    release_handle(sandbox_id, std::move(handle));
  } else {
    spdlog::warn("Sandbox {} handle not found during force stop", sandbox_id);
  }
  co_await forget_in_memory(sandbox_id);
  spdlog::info("Sandbox force stopped: {}", sandbox_id);
}

}  // namespace kel_ctrl::sandbox
