// Placeholder bodies until file transfer is built.
#include "sandbox/manager.hpp"

namespace kel_ctrl::sandbox {

boost::asio::awaitable<Result<void>> SandboxManager::upload_file(std::string sandbox_id,
                                                                 models::FileUploadRequest request,
                                                                 std::string content) {
  co_return std::unexpected(AppError::internal_error("file upload is not available yet"));
}

boost::asio::awaitable<Result<std::string>> SandboxManager::download_file(std::string sandbox_id,
                                                                          std::string mount_path,
                                                                          std::string file_path) {
  co_return std::unexpected(AppError::internal_error("file download is not available yet"));
}

}  // namespace kel_ctrl::sandbox
