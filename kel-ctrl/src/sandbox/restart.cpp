// Placeholder body until restart is built.
#include "sandbox/manager.hpp"

namespace kel_ctrl::sandbox {

boost::asio::awaitable<Result<models::SandboxInfo>> SandboxManager::restart_sandbox(std::string sandbox_id) {
  co_return std::unexpected(AppError::internal_error("restart is not available yet"));
}

}  // namespace kel_ctrl::sandbox
