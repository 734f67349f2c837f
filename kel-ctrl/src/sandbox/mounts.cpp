// Listing, adding and removing the mounts of a sandbox held in memory.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "driver/apple_vf.hpp"
#include "driver/sandbox_exec.hpp"
#include "sandbox/helpers.hpp"
#include "sandbox/manager.hpp"

namespace kel_ctrl::sandbox {

boost::asio::awaitable<Result<std::vector<models::MountConfig>>> SandboxManager::list_mounts(std::string sandbox_id) {
  auto& s = *state_;
  auto g = co_await s.sandboxes.lock.read();
  auto it = s.sandboxes.map.find(sandbox_id);
  if (it == s.sandboxes.map.end()) co_return std::unexpected(AppError::sandbox_not_found(sandbox_id));
  co_return it->second.mounts;
}

boost::asio::awaitable<Result<void>> SandboxManager::persist_mounts(std::string sandbox_id,
                                                                    std::vector<models::MountConfig> mounts) {
  auto& s = *state_;
  // Only a missing file is built from memory; an unreadable one is reported rather than
  // overwritten (it holds the link configuration and micro id, which memory does not).
  auto record = s.persistence.load_sandbox_metadata(sandbox_id);
  if (!record && record.error().kind() != AppError::Kind::SandboxNotFoundInFilesystem) {
    co_return std::unexpected(std::move(record).error());
  }
  if (!record) {
    auto g = co_await s.sandboxes.lock.read();
    auto it = s.sandboxes.map.find(sandbox_id);
    if (it == s.sandboxes.map.end()) co_return std::unexpected(AppError::sandbox_not_found(sandbox_id));
    record = it->second.to_persisted(std::nullopt, std::nullopt);
  }
  record->mounts = std::move(mounts);
  auto saved = s.persistence.save_sandbox_metadata(*record);
  if (!saved) {
    spdlog::error("Failed to persist mount update: {}", saved.error().message());
    co_return std::unexpected(std::move(saved).error());
  }
  co_return ok();
}

boost::asio::awaitable<Result<void>> SandboxManager::add_mount(std::string sandbox_id, models::MountConfig mount) {
  auto& s = *state_;
  spdlog::info("Adding mount to sandbox {}: {} -> {}", sandbox_id, mount.host_path, mount.sandbox_path);
  if (auto valid = validate_mounts({mount}); !valid) co_return std::unexpected(std::move(valid).error());

  std::vector<models::MountConfig> updated;
  {
    // The sandbox's lifecycle mutex keeps its instance from being stopped or replaced while the
    // mount goes in; its running commands are not waited for, and other sandboxes not held up.
    auto guard = co_await lock_lifecycle(sandbox_id);
    {
      auto g = co_await s.sandboxes.lock.write();
      auto it = s.sandboxes.map.find(sandbox_id);
      if (it == s.sandboxes.map.end()) co_return std::unexpected(AppError::sandbox_not_found(sandbox_id));
      for (const auto& m : it->second.mounts) {
        if (m.sandbox_path == mount.sandbox_path) {
          co_return std::unexpected(
              AppError::mount_error(fmt::format("Mount path already exists: {}", mount.sandbox_path)));
        }
      }
      it->second.mounts.push_back(mount);
      updated = it->second.mounts;
    }
    if (auto lease = co_await lease_shared(sandbox_id)) {
      auto& handle = lease->handle();
      if (auto* exec = dynamic_cast<driver::SandboxExecHandle*>(&handle)) {
        exec->add_mount(mount);
      } else if (auto* apple = dynamic_cast<driver::AppleVfHandle*>(&handle)) {
        auto added = co_await apple->add_mount(mount);
        if (!added) co_return std::unexpected(std::move(added).error());
      }
    }
  }

  auto persisted = co_await persist_mounts(sandbox_id, std::move(updated));
  // The live change stands either way; the sync still fills the mount.
  co_await sync_mount_from_s3(sandbox_id, std::move(mount));
  if (!persisted) co_return std::unexpected(std::move(persisted).error());
  co_return ok();
}

boost::asio::awaitable<Result<void>> SandboxManager::remove_mount(std::string sandbox_id, std::string mount_path) {
  auto& s = *state_;
  spdlog::info("Removing mount from sandbox {}: {}", sandbox_id, mount_path);
  std::vector<models::MountConfig> updated;
  {
    auto g = co_await s.sandboxes.lock.write();
    auto it = s.sandboxes.map.find(sandbox_id);
    if (it == s.sandboxes.map.end()) co_return std::unexpected(AppError::sandbox_not_found(sandbox_id));
    auto& mounts = it->second.mounts;
    auto found = std::find_if(mounts.begin(), mounts.end(),
                              [&](const models::MountConfig& m) { return m.sandbox_path == mount_path; });
    if (found == mounts.end()) co_return std::unexpected(AppError::mount_not_found(mount_path));
    mounts.erase(found);
    updated = mounts;
  }
  // The record loses the mount too, so it does not come back when the sandbox is restored.
  co_return co_await persist_mounts(std::move(sandbox_id), std::move(updated));
}

}  // namespace kel_ctrl::sandbox
