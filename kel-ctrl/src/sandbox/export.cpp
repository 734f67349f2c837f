// Placeholder body until the root file system export is built.
#include "sandbox/manager.hpp"

namespace kel_ctrl::sandbox {

boost::asio::awaitable<Result<void>> SandboxManager::export_rootfs_tar(std::string sandbox_id,
                                                                       driver::RootfsExportOpts opts,
                                                                       driver::AsyncWriter& out) {
  co_return std::unexpected(AppError::internal_error("export is not available yet"));
}

}  // namespace kel_ctrl::sandbox
