// Placeholder bodies until the settings are built.
#include "sandbox/manager.hpp"

namespace kel_ctrl::sandbox {

boost::asio::awaitable<Result<models::SandboxInfo>> SandboxManager::set_remotely_accessible(std::string sandbox_id,
                                                                                         bool value) {
  co_return std::unexpected(AppError::internal_error("settings are not available yet"));
}

boost::asio::awaitable<Result<void>> SandboxManager::set_macos_guest_user(std::string sandbox_id,
                                                                          std::optional<std::string> user) {
  co_return std::unexpected(AppError::internal_error("settings are not available yet"));
}

boost::asio::awaitable<std::optional<std::string>> SandboxManager::apple_virt_macos_guest_user(std::string sandbox_id) {
  co_return std::nullopt;
}

}  // namespace kel_ctrl::sandbox
