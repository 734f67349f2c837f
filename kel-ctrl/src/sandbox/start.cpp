// Placeholder bodies until start and ensure_running are built.
#include "sandbox/manager.hpp"

namespace kel_ctrl::sandbox {

boost::asio::awaitable<Result<models::SandboxInfo>> SandboxManager::start_sandbox(std::string sandbox_id) {
  co_return std::unexpected(AppError::internal_error("start is not available yet"));
}

boost::asio::awaitable<Result<bool>> SandboxManager::ensure_running(std::string id_or_slug) {
  co_return std::unexpected(AppError::internal_error("start is not available yet"));
}

}  // namespace kel_ctrl::sandbox
