// Whole files in and out of a sandbox through a mount's host directory. The sandbox can write
// into that directory, so every access is resolved beneath it: a link the sandbox planted never
// leads the daemon to a host file outside the mount.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "persistence/durable_file.hpp"
#include "sandbox/helpers.hpp"
#include "sandbox/manager.hpp"
#include "utils/beneath.hpp"

namespace kel_ctrl::sandbox {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxUploadBytes = 10 * 1024 * 1024;

std::error_code last_error() { return {errno, std::generic_category()}; }

// The file path relative to the mount. An absolute path is refused like "..": a client that
// means "/etc/passwd" must not get a quiet write into the mount instead.
Result<fs::path> mount_relative_path(std::string_view file_path) {
  if (file_path.starts_with('/') || file_path.find('\0') != std::string_view::npos) {
    return std::unexpected(AppError::path_traversal_error(std::string(file_path)));
  }
  fs::path relative{std::string(file_path)};
  for (const auto& part : relative) {
    if (part == "..") return std::unexpected(AppError::path_traversal_error(std::string(file_path)));
  }
  return relative;
}

Result<utils::OwnedFd> open_mount_root(const fs::path& host_path) {
  utils::OwnedFd root(::open(host_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return std::unexpected(AppError::file_upload_error(
                          fmt::format("Failed to create directories: {}", last_error().message())));
  return root;
}

// Writes the file beneath the mount's host directory, creating its missing parents.
Result<void> write_beneath(const fs::path& host_path, const fs::path& relative, std::string_view file_path,
                           std::string_view bytes) {
  auto traversal = [&] { return std::unexpected(AppError::path_traversal_error(std::string(file_path))); };
  if (auto ec = persistence::create_directories(host_path, 0777)) {
    return std::unexpected(AppError::file_upload_error(fmt::format("Failed to create directories: {}", ec.message())));
  }
  auto root = open_mount_root(host_path);
  if (!root) return std::unexpected(std::move(root).error());
  if (relative.has_parent_path()) {
    if (auto ec = utils::create_directories_beneath(root->get(), relative.parent_path(), 0777)) {
      if (utils::is_escape_error(ec)) return traversal();
      return std::unexpected(AppError::file_upload_error(fmt::format("Failed to create directories: {}", ec.message())));
    }
  }
  // Non-blocking open: a FIFO planted in the mount must not hang the daemon.
  auto file = utils::open_beneath(root->get(), relative, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0666);
  if (!file) {
    if (utils::is_escape_error(file.error())) return traversal();
    return std::unexpected(AppError::file_upload_error(fmt::format("Failed to write file: {}", file.error().message())));
  }
  struct stat st {};
  std::error_code ec;
  if (::fstat(file->get(), &st) != 0) {
    ec = last_error();
  } else if (!S_ISREG(st.st_mode)) {
    ec = std::make_error_code(std::errc::invalid_argument);
  } else {
    ec = utils::write_all(file->get(), bytes);
  }
  if (ec) return std::unexpected(AppError::file_upload_error(fmt::format("Failed to write file: {}", ec.message())));
  return ok();
}

Result<std::string> read_beneath(const fs::path& host_path, const fs::path& relative, std::string_view file_path) {
  utils::OwnedFd root(::open(host_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return std::unexpected(AppError::file_not_found(std::string(file_path)));
  auto file = utils::open_beneath(root.get(), relative, O_RDONLY | O_NONBLOCK);
  if (!file) {
    if (utils::is_escape_error(file.error())) {
      return std::unexpected(AppError::path_traversal_error(std::string(file_path)));
    }
    return std::unexpected(AppError::file_not_found(std::string(file_path)));
  }
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return std::unexpected(AppError::file_not_found(std::string(file_path)));
  // A directory fails in the read below; a FIFO or device would block or never end.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return std::unexpected(AppError::file_upload_error(
        fmt::format("Failed to read file: {}", std::make_error_code(std::errc::invalid_argument).message())));
  }
  auto bytes = utils::read_all(file->get());
  if (!bytes) {
    return std::unexpected(AppError::file_upload_error(fmt::format("Failed to read file: {}", bytes.error().message())));
  }
  return std::move(*bytes);
}

}  // namespace

boost::asio::awaitable<Result<void>> SandboxManager::upload_file(std::string sandbox_id,
                                                                 models::FileUploadRequest request,
                                                                 std::string content) {
  auto& s = *state_;
  spdlog::info("Uploading file to sandbox {}: {} in mount {}", sandbox_id, request.file_path, request.mount_path);
  if (content.size() > kMaxUploadBytes) co_return std::unexpected(AppError::file_too_large(content.size()));

  models::MountConfig mount;
  {
    auto guard = co_await s.sandboxes.lock.read();
    auto it = s.sandboxes.map.find(sandbox_id);
    if (it == s.sandboxes.map.end()) co_return std::unexpected(AppError::sandbox_not_found(sandbox_id));
    auto found = get_mount(it->second, request.mount_path);
    if (!found) co_return std::unexpected(std::move(found).error());
    mount = std::move(*found);
  }
  if (mount.read_only) {
    co_return std::unexpected(AppError::file_upload_error(fmt::format("Mount is read-only: {}", request.mount_path)));
  }
  CO_TRY_ASSIGN(relative, mount_relative_path(request.file_path));
  const fs::path host_file = fs::path(mount.host_path) / relative;
  auto written = write_beneath(mount.host_path, relative, request.file_path, content);
  if (!written) co_return std::unexpected(std::move(written).error());

  if (auto storage = s.s3_storage) {
    auto put = co_await storage->upload_file(sandbox_id, request.mount_path, request.file_path, std::move(content));
    if (!put) spdlog::error("Failed to sync file to S3 (file still saved locally): {}", put.error().message());
  }
  spdlog::info("File uploaded successfully: \"{}\"", host_file.string());
  co_return ok();
}

boost::asio::awaitable<Result<std::string>> SandboxManager::download_file(std::string sandbox_id,
                                                                          std::string mount_path,
                                                                          std::string file_path) {
  auto& s = *state_;
  spdlog::info("Downloading file from sandbox {}: {} in mount {}", sandbox_id, file_path, mount_path);
  // Held across the read: a writer of the record map waits until the file has been read.
  auto guard = co_await s.sandboxes.lock.read();
  auto it = s.sandboxes.map.find(sandbox_id);
  if (it == s.sandboxes.map.end()) co_return std::unexpected(AppError::sandbox_not_found(sandbox_id));
  CO_TRY_ASSIGN(mount, get_mount(it->second, mount_path));
  CO_TRY_ASSIGN(relative, mount_relative_path(file_path));
  co_return read_beneath(mount.host_path, relative, file_path);
}

}  // namespace kel_ctrl::sandbox
