// Per-sandbox settings kept in the record and in sandbox.yaml.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "sandbox/manager.hpp"

#include "driver/apple_virt.hpp"

namespace kel_ctrl::sandbox {

boost::asio::awaitable<Result<models::SandboxInfo>> SandboxManager::set_remotely_accessible(std::string sandbox_id,
                                                                                         bool value) {
  auto& s = *state_;
  spdlog::info("Setting sandbox {} remotely_accessible = {}", sandbox_id, value);
  {
    auto found = co_await get_sandbox(sandbox_id);
    if (!found) co_return std::unexpected(std::move(found).error());
  }

  // The stored record keeps its link configuration and micro id. Only a missing file is built
  // from memory; an unreadable one is reported rather than overwritten.
  auto stored = s.persistence.load_sandbox_metadata(sandbox_id);
  if (!stored && stored.error().kind() != AppError::Kind::SandboxNotFoundInFilesystem) {
    co_return std::unexpected(std::move(stored).error());
  }
  if (!stored) {
    auto meta = co_await record(sandbox_id);
    if (!meta) co_return std::unexpected(AppError::sandbox_not_found(sandbox_id));
    stored = meta->to_persisted(std::nullopt, std::nullopt);
  }
  stored->remotely_accessible = value;
  // The flag changes in memory only once the file holds it, so a failed save changes nothing.
  if (auto saved = s.persistence.save_sandbox_metadata(*stored); !saved) {
    spdlog::error("Failed to persist remotely_accessible flag: {}", saved.error().message());
    co_return std::unexpected(std::move(saved).error());
  }
  {
    auto guard = co_await s.sandboxes.lock.write();
    if (auto it = s.sandboxes.map.find(sandbox_id); it != s.sandboxes.map.end()) it->second.remotely_accessible = value;
  }
  co_return co_await get_sandbox(sandbox_id);
}

boost::asio::awaitable<Result<void>> SandboxManager::set_macos_guest_user(std::string sandbox_id,
                                                                          std::optional<std::string> user) {
  auto& store = state_->persistence;
  CO_TRY_ASSIGN(stored, store.load_sandbox_metadata(sandbox_id));
  if (stored.macos_guest_user == user) co_return ok();
  stored.macos_guest_user = std::move(user);
  co_return store.save_sandbox_metadata(stored);
}

boost::asio::awaitable<std::optional<std::string>> SandboxManager::apple_virt_macos_guest_user(std::string sandbox_id) {
  // Only a VM that this process runs knows its macOS guest user; another process's VM (a
  // reattached handle) or another back end answers none.
  auto lease = co_await lease_shared(std::move(sandbox_id));
  if (!lease) co_return std::nullopt;
  auto* vm = driver::handle_as<driver::apple_virt::AppleVirtHandle>(lease->handle());
  co_return vm ? vm->macos_guest_user() : std::nullopt;
}

}  // namespace kel_ctrl::sandbox
