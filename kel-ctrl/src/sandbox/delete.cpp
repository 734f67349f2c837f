// Deleting a sandbox for good: its instance, its memory and its folder.
#include <string>

#include <spdlog/spdlog.h>

#include "sandbox/manager.hpp"

namespace kel_ctrl::sandbox {

boost::asio::awaitable<Result<void>> SandboxManager::delete_sandbox(std::string id_or_slug) {
  auto& s = *state_;
  auto [id, guard] = co_await resolve_and_lock(std::move(id_or_slug));
  spdlog::info("Deleting sandbox (destroy + purge): {}", id);
  co_await publish_usage_stopped(id, "delete");
  co_await kill_tunnels_for(id, "Killed SSH tunnel: {}");

  std::optional<driver::BackendType> kind;
  if (auto meta = co_await record(id)) {
    kind = meta->backend_type;
  } else if (persistence::is_valid_sandbox_id(id)) {
    if (auto stored = s.persistence.load_sandbox_metadata(id)) kind = stored->backend_type;
  }

  if (auto handle = co_await remove_handle(id, guard)) {
    if (auto destroyed = co_await handle->destroy(); !destroyed) {
      spdlog::warn("Error destroying sandbox {}: {}", id, destroyed.error().message());
      (void)co_await handle->stop();
    }
    release_handle(id, std::move(handle));
  } else if (kind == driver::BackendType::AppleVf || kind == driver::BackendType::Docker) {
    // A container left by an earlier daemon would give a later sandbox of this id its image.
    co_await s.seams.containers->remove_container(*kind, id);
  }
  co_await forget_in_memory(id);
  // An id that is no single file name names no folder of the store: nothing to remove.
  if (persistence::is_valid_sandbox_id(id)) {
    CO_TRY(s.persistence.delete_sandbox_directory(id));
  }
  spdlog::info("Sandbox fully deleted: {}", id);
  co_return Result<void>{};
}

}  // namespace kel_ctrl::sandbox
