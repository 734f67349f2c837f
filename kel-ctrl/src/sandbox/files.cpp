// Whole files in and out of a sandbox through a mount's host directory. The sandbox can write
// into that directory, so every access is resolved beneath it: a link the sandbox planted never
// leads the daemon to a host file outside the mount.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "driver/apple_virt/guest_network.hpp"
#include "persistence/durable_file.hpp"
#include "runtime/blocking.hpp"
#include "sandbox/helpers.hpp"
#include "sandbox/manager.hpp"
#include "utils/beneath.hpp"
#include "utils/last_error.hpp"
#include "utils/unicode_text.hpp"
#include "utils/uuid.hpp"

namespace kel_ctrl::sandbox {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxUploadBytes = 10 * 1024 * 1024;

using utils::last_error;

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

// The old way, for targets that must keep their inode: created or truncated, then written.
std::error_code write_in_place(int root_fd, const fs::path& relative, std::string_view bytes) {
  // Non-blocking open: a FIFO planted in the mount must not hang the daemon.
  auto file = utils::open_beneath(root_fd, relative, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0666);
  if (!file) return file.error();
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
  return utils::write_all(file->get(), bytes);
}

// A new file beside the target, then renamed over it: a write that fails (a full disk) leaves
// the previous content whole instead of a truncated file. An existing file's mode and owner
// carry over, as they would with a write in place.
std::error_code write_by_rename(int dir_fd, const std::string& base, const struct stat* existing,
                                std::string_view bytes) {
  const std::string temp = fmt::format(".upload-{}.part", utils::new_uuid_v4());
  const int out = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) return last_error();
  std::error_code ec;
  if (existing) {
    if (::fchmod(out, existing->st_mode & 07777) != 0) ec = last_error();
    // Only root may hand a file to another owner; anyone else keeps their own.
    if (!ec && ::geteuid() == 0 && ::fchown(out, existing->st_uid, existing->st_gid) != 0) ec = last_error();
  }
  if (!ec) ec = utils::write_all(out, bytes);
  // Closing is where some file systems report a write that found no space.
  if (::close(out) != 0 && !ec) ec = last_error();
  if (!ec && ::renameat(dir_fd, temp.c_str(), dir_fd, base.c_str()) != 0) ec = last_error();
  if (ec) ::unlinkat(dir_fd, temp.c_str(), 0);
  return ec;
}

// Writes the file beneath the mount's host directory, creating its missing parents.
Result<void> write_beneath(const fs::path& host_path, const fs::path& relative, std::string_view file_path,
                           std::string_view bytes) {
  auto traversal = [&] { return std::unexpected(AppError::path_traversal_error(std::string(file_path))); };
  auto failed = [](const std::error_code& ec) {
    return std::unexpected(AppError::file_upload_error(fmt::format("Failed to write file: {}", ec.message())));
  };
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
  const std::string base = relative.filename().string();
  auto dir = utils::open_beneath(root->get(), relative.parent_path(), O_RDONLY | O_DIRECTORY);
  if (!dir) {
    if (utils::is_escape_error(dir.error())) return traversal();
    return failed(dir.error());
  }
  struct stat st {};
  const bool exists = !base.empty() && base != "." && ::fstatat(dir->get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  // A link (followed beneath the mount, as before) or a file with other names is written in
  // place: replacing it would cut it off from what shares it.
  const bool in_place = base.empty() || base == "." || (exists && (S_ISLNK(st.st_mode) || st.st_nlink > 1));
  std::error_code ec;
  if (in_place) {
    ec = write_in_place(root->get(), relative, bytes);
  } else if (exists && !S_ISREG(st.st_mode)) {
    ec = std::make_error_code(std::errc::invalid_argument);
  } else {
    ec = write_by_rename(dir->get(), base, exists ? &st : nullptr, bytes);
  }
  if (ec && utils::is_escape_error(ec)) return traversal();
  if (ec) return failed(ec);
  return ok();
}

// Opens the file for reading beneath the mount's host directory: a regular file, or a
// directory (whose read fails as the whole-file read always did).
Result<SandboxManager::OpenedFile> open_for_read_beneath(const fs::path& host_path, const fs::path& relative,
                                                         std::string_view file_path) {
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
  // A directory fails in the read; a FIFO or device would block or never end.
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(AppError::file_upload_error(
        fmt::format("Failed to read file: {}", std::make_error_code(std::errc::is_a_directory).message())));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(AppError::file_upload_error(
        fmt::format("Failed to read file: {}", std::make_error_code(std::errc::invalid_argument).message())));
  }
  return SandboxManager::OpenedFile{std::move(*file), static_cast<std::uint64_t>(st.st_size)};
}


// One level of the directory `relative` (empty: the mount's root) beneath the mount's host
// directory. Links are followed only while they stay inside the mount, so a link the sandbox
// planted cannot make the daemon list a host folder.
Result<std::vector<models::FileInfo>> list_beneath(const fs::path& host_path,
                                                   const std::optional<std::string>& sub_path,
                                                   const fs::path& relative) {
  const fs::path shown = sub_path ? host_path / relative : host_path;
  auto missing = [&] { return std::unexpected(AppError::mount_error(fmt::format("Mount path does not exist: {}", shown.string()))); };
  utils::OwnedFd root(::open(host_path.c_str(), O_PATH | O_CLOEXEC));
  if (root.get() < 0) return missing();
  utils::OwnedFd where;
  if (sub_path) {
    auto opened = utils::open_beneath(root.get(), relative, O_PATH);
    if (!opened) {
      if (utils::is_escape_error(opened.error())) return std::unexpected(AppError::path_traversal_error(*sub_path));
      return missing();
    }
    where = std::move(*opened);
  } else {
    where = std::move(root);
  }
  struct stat st {};
  if (::fstat(where.get(), &st) != 0) return missing();
  int dir_fd = ::openat(where.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    return std::unexpected(AppError::file_upload_error(fmt::format("Failed to read directory: {}", last_error().message())));
  }
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) {
    auto ec = last_error();
    ::close(dir_fd);
    return std::unexpected(AppError::file_upload_error(fmt::format("Failed to read directory: {}", ec.message())));
  }
  std::vector<models::FileInfo> out;
  Result<std::vector<models::FileInfo>> result = std::unexpected(AppError::internal_error("unreachable"));
  while (true) {
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) {
        result = std::unexpected(AppError::file_upload_error(fmt::format("Failed to read entry: {}", last_error().message())));
      } else {
        result = std::move(out);
      }
      break;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    struct stat est {};
    if (::fstatat(::dirfd(dir), entry->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) {
      result = std::unexpected(AppError::file_upload_error(fmt::format("Failed to read metadata: {}", last_error().message())));
      break;
    }
    std::string text = utils::utf8_lossy(name);
    models::FileInfo info;
    info.path = sub_path ? fmt::format("{}/{}", *sub_path, text) : std::move(text);
    info.size = static_cast<std::uint64_t>(est.st_size);
    // Before 1970 (or unknown) reads as 0.
    info.modified = est.st_mtim.tv_sec > 0 ? models::WallTime(std::chrono::seconds(est.st_mtim.tv_sec))
                                           : models::WallTime{};
    info.is_directory = S_ISDIR(est.st_mode);
    out.push_back(std::move(info));
  }
  ::closedir(dir);
  return result;
}

// Unlinks one file beneath the mount's host directory: the parent is opened without leaving
// the mount and the last name removed from it, so a planted link never makes the daemon remove
// a host file. A link itself is removed, not what it points at.
Result<void> delete_beneath(const fs::path& host_path, const fs::path& relative, std::string_view file_path) {
  auto traversal = [&] { return std::unexpected(AppError::path_traversal_error(std::string(file_path))); };
  auto not_found = [&] { return std::unexpected(AppError::file_not_found(std::string(file_path))); };
  utils::OwnedFd root(::open(host_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return not_found();
  // What the path names, links followed (inside the mount): a dangling link counts as missing.
  auto target = utils::open_beneath(root.get(), relative, O_PATH);
  if (!target) {
    if (utils::is_escape_error(target.error())) return traversal();
    return not_found();
  }
  const fs::path name = relative.filename();
  auto failed = [](const std::error_code& ec) {
    return std::unexpected(AppError::file_upload_error(fmt::format("Failed to delete file: {}", ec.message())));
  };
  if (name.empty() || name == ".") return failed(std::make_error_code(std::errc::is_a_directory));
  auto parent = utils::open_beneath(root.get(), relative.parent_path(), O_PATH | O_DIRECTORY);
  if (!parent) {
    if (utils::is_escape_error(parent.error())) return traversal();
    return failed(parent.error());
  }
  if (::unlinkat(parent->get(), name.c_str(), 0) != 0) return failed(last_error());
  return ok();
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
  // The file opened as for a streamed download, then read whole off the I/O thread; a file
  // larger than an upload may be is refused rather than held.
  CO_TRY_ASSIGN(opened, co_await open_file_for_download(std::move(sandbox_id), std::move(mount_path),
                                                        std::move(file_path)));
  if (opened.size > kMaxUploadBytes) co_return std::unexpected(AppError::file_too_large(opened.size));
  const int fd = opened.fd.get();
  auto bytes = co_await runtime::blocking(runtime::shared_pool(), [fd] { return utils::read_all(fd); });
  if (!bytes) {
    co_return std::unexpected(
        AppError::file_upload_error(fmt::format("Failed to read file: {}", bytes.error().message())));
  }
  co_return std::move(*bytes);
}

boost::asio::awaitable<Result<SandboxManager::OpenedFile>> SandboxManager::open_file_for_download(
    std::string sandbox_id, std::string mount_path, std::string file_path) {
  auto& s = *state_;
  spdlog::info("Downloading file from sandbox {}: {} in mount {}", sandbox_id, file_path, mount_path);
  // Held only until the file is open: no lock is held while a client is written to.
  auto guard = co_await s.sandboxes.lock.read();
  auto it = s.sandboxes.map.find(sandbox_id);
  if (it == s.sandboxes.map.end()) co_return std::unexpected(AppError::sandbox_not_found(sandbox_id));
  CO_TRY_ASSIGN(mount, get_mount(it->second, mount_path));
  CO_TRY_ASSIGN(relative, mount_relative_path(file_path));
  co_return open_for_read_beneath(mount.host_path, relative, file_path);
}

boost::asio::awaitable<Result<std::vector<models::FileInfo>>> SandboxManager::list_files(
    std::string sandbox_id, std::string mount_path, std::optional<std::string> sub_path) {
  auto& s = *state_;
  if (sub_path && sub_path->empty()) sub_path.reset();
  // Held until the listing is done: writers of the record map wait for the file system.
  auto guard = co_await s.sandboxes.lock.read();
  auto it = s.sandboxes.map.find(sandbox_id);
  if (it == s.sandboxes.map.end()) co_return std::unexpected(AppError::sandbox_not_found(sandbox_id));
  CO_TRY_ASSIGN(mount, get_mount(it->second, mount_path));
  fs::path relative;
  if (sub_path) {
    CO_TRY_ASSIGN(checked, mount_relative_path(*sub_path));
    relative = std::move(checked);
  }
  fs::path host_path = mount.host_path;
  co_return co_await runtime::blocking(runtime::shared_pool(),
                                       [&] { return list_beneath(host_path, sub_path, relative); });
}

boost::asio::awaitable<Result<void>> SandboxManager::delete_file(std::string sandbox_id, std::string mount_path,
                                                                 std::string file_path) {
  auto& s = *state_;
  spdlog::info("Deleting file from sandbox {}: {} in mount {}", sandbox_id, file_path, mount_path);
  models::MountConfig mount;
  {
    auto guard = co_await s.sandboxes.lock.read();
    auto it = s.sandboxes.map.find(sandbox_id);
    if (it == s.sandboxes.map.end()) co_return std::unexpected(AppError::sandbox_not_found(sandbox_id));
    auto found = get_mount(it->second, mount_path);
    if (!found) co_return std::unexpected(std::move(found).error());
    mount = std::move(*found);
  }
  if (mount.read_only) {
    co_return std::unexpected(AppError::file_upload_error(fmt::format("Mount is read-only: {}", mount_path)));
  }
  CO_TRY_ASSIGN(relative, mount_relative_path(file_path));
  fs::path host_path = mount.host_path;
  auto removed = co_await runtime::blocking(runtime::shared_pool(),
                                            [&] { return delete_beneath(host_path, relative, file_path); });
  if (!removed) co_return std::unexpected(std::move(removed).error());
  if (auto storage = s.s3_storage) {
    auto gone = co_await storage->delete_file(sandbox_id, mount_path, file_path);
    if (!gone) spdlog::error("Failed to delete file from S3 (file still deleted locally): {}", gone.error().message());
  }
  co_return ok();
}

boost::asio::awaitable<std::vector<models::LogEntry>> SandboxManager::get_logs(std::string sandbox_id) {
  auto& logs = state_->logs;
  auto guard = co_await logs.lock.read();
  auto it = logs.map.find(sandbox_id);
  if (it == logs.map.end()) co_return std::vector<models::LogEntry>{};
  co_return std::vector<models::LogEntry>(it->second.begin(), it->second.end());
}

namespace {
// Loopback and unspecified addresses say nothing about where the guest is.
bool usable_guest_address(const boost::asio::ip::address& a) {
  if (a.is_v4()) {
    auto v4 = a.to_v4();
    return (v4.to_uint() >> 24) != 127 && !v4.is_unspecified();
  }
  auto v6 = a.to_v6();
  return !v6.is_unspecified() && !v6.is_loopback();
}
}  // namespace

boost::asio::awaitable<Result<SandboxManager::MacOsProbe>> SandboxManager::apple_virt_probe_macos_bootstrap(
    std::string sandbox_id) {
  CO_TRY(co_await ensure_running(sandbox_id));
  CO_TRY_ASSIGN(record, state_->persistence.load_sandbox_metadata(sandbox_id));
  if (!record.image.starts_with("macos-")) {
    co_return std::unexpected(AppError::invalid_request(
        fmt::format("sandbox {} is not a macOS guest (image={})", sandbox_id, record.image)));
  }
  std::optional<boost::asio::ip::address> address;
  if (auto lease = co_await lease_shared(sandbox_id)) {
    if (auto addrs = lease->handle().vm_addresses()) {
      boost::system::error_code ec;
      auto parsed = boost::asio::ip::make_address(addrs->guest, ec);
      if (!ec && usable_guest_address(parsed)) address = parsed;
    }
  }
  if (!address) {
    if (auto leased = co_await driver::apple_virt::refresh_guest_ip_for_sandbox(sandbox_id)) address = *leased;
  }
  MacOsProbe probe;
  probe.guest_user = record.macos_guest_user;
  if (address) {
    probe.sshd_open = co_await driver::apple_virt::tcp_probe(*address, 22);
    probe.screensharing_open = co_await driver::apple_virt::tcp_probe(*address, 5900);
  }
  co_return probe;
}

}  // namespace kel_ctrl::sandbox
