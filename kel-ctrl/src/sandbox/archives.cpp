// Archives and backups of sandbox mounts: unpacking a storage key's archive, replacing a
// mount's content from one, and backing the first mount up to the bucket.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "runtime/blocking.hpp"
#include "sandbox/helpers.hpp"
#include "sandbox/manager.hpp"
#include "storage/archive.hpp"
#include "storage/backup.hpp"
#include "storage/placement.hpp"
#include "utils/data_dir.hpp"
#include "utils/debug_quote.hpp"
#include "utils/part_file.hpp"
#include "utils/uuid.hpp"

namespace kel_ctrl::sandbox {
namespace {

namespace fs = std::filesystem;
using utils::debug_quoted;

// Two threads bound the archive jobs that run at once on this pool; further ones queue here. The
// pool is created on first use and shared by all callers.
boost::asio::thread_pool& archive_pool() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

// Callers pass lambdas that capture by reference and await them, so their locals outlive the
// work (g++ 12 mishandles lambdas owning captures inside coroutines).
template <class F>
auto on_pool(F fn) {
  return runtime::blocking(archive_pool(), std::move(fn));
}

// Follows links, so a dangling link counts as absent. A lookup error also reads as absent instead
// of throwing.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// symlink_status does not follow the last component, so a link that points to a directory is
// refused.
bool is_real_directory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

// For clean-up where a failure must not replace the result already at hand. A missing path is no
// error, and links inside the tree are removed without following them.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// The archive's directory for the mount path (temp joined with the path without its leading
// '/'), when every component is a real directory; else the temporary folder itself. A link in
// the way (`workspace -> /etc`) must not make the host's files the mount's new content.
fs::path source_root(const fs::path& temp, std::string_view sandbox_path) {
  while (sandbox_path.starts_with('/')) sandbox_path.remove_prefix(1);
  fs::path at = temp;
  bool any = false;
  for (const auto& part : fs::path(sandbox_path)) {
    if (part.empty() || part == ".") continue;
    // A parent step could climb out of the temporary folder, so the whole path is given up and the
    // folder itself is used.
    if (part == "..") return temp;
    at /= part;
    any = true;
    // Checked after each component, because a link in the middle would be followed by the next
    // check. For `/workspace/app` this tests `temp/workspace`, then `temp/workspace/app`; if
    // either is missing, the archive's top level is the content.
    if (!is_real_directory(at)) return temp;
  }
  return any ? at : temp;
}

}  // namespace

// Unpacks the archive stored under the key into dest. A file in the local store wins, then the S3
// store is asked if one is configured, and otherwise the local path is tried regardless.
boost::asio::awaitable<Result<void>> SandboxManager::extract_cloud_archive(std::string key, fs::path dest) {
  // Comes before the key is joined to the root, since joining an absolute path would discard the
  // root.
  if (auto checked = storage::validate_storage_key(key); !checked) co_return std::unexpected(checked.error());
  // CLOUD_LOCAL_STORAGE_PATH, when set, is the store's root itself: one lookup covers both the
  // explicit and the default store.
  auto root = storage::cloud_local_storage_root();
  const fs::path rel{key};
  if (root && present(*root / rel)) {
    const fs::path archive = *root / rel;
    co_return co_await on_pool([&] { return storage::extract_local_cloud_archive(archive, dest); });
  }
  if (auto store = state_->s3_storage) co_return co_await store->download_and_extract_archive(std::move(key), std::move(dest));
  // A missing local root matters only now: with an S3 store configured, the call has already
  // returned.
  if (!root) co_return std::unexpected(std::move(root).error());
  // The file was not found above, so this attempt normally serves to return the extractor's own
  // error.
  const fs::path archive = *root / rel;
  co_return co_await on_pool([&] { return storage::extract_local_cloud_archive(archive, dest); });
}

// Unpacks into a temporary folder first and swaps the content in only after that succeeds, so a
// bad key or a failed download leaves the mount as it was. The setup hooks then run again on the
// new content.
boost::asio::awaitable<Result<void>> SandboxManager::replace_mount_from_archive(std::string sandbox_id,
                                                                                std::string sandbox_path,
                                                                                std::string key) {
  CO_TRY(co_await get_sandbox(sandbox_id));
  models::MountConfig mount;
  driver::BackendType kind{};
  {
    auto g = co_await state_->sandboxes.lock.read();
    auto it = state_->sandboxes.map.find(sandbox_id);
    // The sandbox may have left the map since the lookup above, so its absence is handled again.
    // The mount and backend type are copied out, and the map's lock is released before the slow
    // work.
    if (it == state_->sandboxes.map.end()) co_return std::unexpected(AppError::sandbox_not_found(sandbox_id));
    auto found = get_mount(it->second, sandbox_path);
    if (!found) co_return std::unexpected(std::move(found).error());
    mount = std::move(*found);
    kind = it->second.backend_type;
  }
  const fs::path host{mount.host_path};
  if (!present(host)) {
    co_return std::unexpected(AppError::internal_error(fmt::format("Mount host directory does not exist: {}", mount.host_path)));
  }
  spdlog::info("Replacing mount {} for sandbox {} from archive '{}'", sandbox_path, sandbox_id, key);

  // Staging beside the mount normally keeps everything on one filesystem, which a rename requires.
  // A host path of `/` is its own parent and a bare relative name has none; both fall back to
  // `/tmp`.
  const fs::path parent = host.has_parent_path() && host.parent_path() != host ? host.parent_path() : fs::path("/tmp");
  // A fresh tag for each call keeps simultaneous replaces out of each other's folders; the staging
  // and set-aside names share it.
  const std::string tag = utils::new_uuid_v4();
  const fs::path temp = parent / (".replace-" + tag);
  const fs::path aside = parent / (".replace-" + tag + ".old");
  auto made = co_await on_pool([&]() -> Result<void> {
    std::error_code ec;
    fs::create_directories(parent, ec);
    // Unlike create_directories, mkdir fails if the name already exists, so the folder is known to
    // be new. Mode 0700 keeps other users out while the archive is unpacked.
    if (!ec && ::mkdir(temp.c_str(), 0700) != 0) ec.assign(errno, std::generic_category());
    if (ec) return std::unexpected(AppError::internal_error(fmt::format("Failed to create temp directory: {}", ec.message())));
    return ok();
  });
  if (!made) co_return std::unexpected(std::move(made).error());

  auto extracted = co_await extract_cloud_archive(key, temp);
  if (!extracted) {
    co_await on_pool([&] { remove_quietly(temp); });
    co_return std::unexpected(std::move(extracted).error());
  }

  // Two replaces of one mount, or a replace and a start or stop, do not interleave their swaps.
  Result<void> swapped = ok();
  {
    // Taken only after the extraction, so a long download does not hold up a start or stop of the
    // sandbox.
    auto guard = co_await lock_lifecycle(sandbox_id);
    swapped = co_await on_pool([&]() -> Result<void> {
      auto done = storage::replace_directory_content(host, source_root(temp, sandbox_path), aside);
      if (done) storage::fix_perms(host);
      // Removes the staging folder whether or not the swap worked, still under the lifecycle lock.
      remove_quietly(temp);
      return done;
    });
  }
  if (!swapped) co_return swapped;
  spdlog::info("Successfully replaced mount {} for sandbox {}", sandbox_path, sandbox_id);

  std::vector<std::string> hooks;
  {
    // Copied so that the map's lock is not held while the hooks run. If the sandbox has gone
    // meanwhile, the list stays empty and the replace still succeeds.
    auto g = co_await state_->sandboxes.lock.read();
    if (auto it = state_->sandboxes.map.find(sandbox_id); it != state_->sandboxes.map.end())
      hooks = it->second.setup_hooks;
  }
  const std::size_t n = hooks.size();
  for (std::size_t i = 1; i <= n; ++i) {
    const std::string& hook = hooks[i - 1];
    spdlog::info("Executing setup hook {}/{} after mount replace for sandbox {}: {}", i, n, sandbox_id, hook);
    // Hooks run one after another in list order. A failure is only logged: the new content is
    // already in place, so later hooks still run and the call returns success.
    auto ran = co_await execute(sandbox_id, setup_hook_command(kind, hook));
    if (!ran) {
      spdlog::warn("Setup hook {}/{} for sandbox {} failed: {}", i, n, sandbox_id, ran.error().message());
    } else if (ran->exit_code != 0) {
      spdlog::warn("Setup hook {}/{} for sandbox {} exited with code {}: {}", i, n, sandbox_id, ran->exit_code,
                   ran->output);
    }
  }
  co_return ok();
}

// Stops a running sandbox, archives its first mount and uploads the result. The sandbox is not
// started again here, whether the backup succeeds or fails.
boost::asio::awaitable<Result<models::BackupSandboxResponse>> SandboxManager::backup_sandbox_to_s3(std::string sandbox_id,
                                                                                                  std::string key) {
  auto store = state_->s3_storage;
  if (!store) co_return std::unexpected(AppError::s3_config_error("S3 storage is not configured. Cannot backup sandbox."));
  CO_TRY_ASSIGN(info, co_await get_sandbox(sandbox_id));
  // Stopped first so that its processes do not change files while they are being archived. A
  // failed stop ends the backup.
  if (info.status == models::SandboxStatus::Running) {
    spdlog::info("Backup: stopping sandbox {} before backup", sandbox_id);
    CO_TRY(co_await stop(info.id));
  }
  auto record = state_->persistence.load_sandbox_metadata(info.id);
  if (!record) {
    co_return std::unexpected(AppError::sandbox_not_found(
        fmt::format("Cannot load metadata for sandbox {}: {}", sandbox_id, record.error().message())));
  }
  if (record->mounts.empty())
    co_return std::unexpected(AppError::sandbox_not_found(fmt::format("Sandbox {} has no mounts to backup", sandbox_id)));
  // front() relies on the empty check above. Further mounts are not part of the backup.
  const fs::path mount_dir{record->mounts.front().host_path};
  if (!present(mount_dir)) {
    co_return std::unexpected(AppError::sandbox_not_found(fmt::format(
        "Mount directory {} does not exist for sandbox {}", debug_quoted(mount_dir.string()), sandbox_id)));
  }
  spdlog::info("Backup: creating tar.gz from {} for sandbox {}", debug_quoted(mount_dir.string()), sandbox_id);

  // The archive is staged in a private file (removed on every path when `part` goes), never
  // held in memory, so a mount of any size backs up in bounded memory.
  std::optional<utils::PartFile> part;
  // The job fills `part` in the coroutine's frame, so the file outlives the job and is still there
  // for the upload.
  auto written = co_await on_pool([&]() -> Result<storage::WrittenArchive> {
    auto work = utils::private_work_dir();
    if (!work) return std::unexpected(AppError::s3_error(fmt::format("Failed to create tar archive: {}", work.error().message())));
    auto made = utils::PartFile::create(*work, "backup", 0600);
    if (!made) return std::unexpected(AppError::s3_error(fmt::format("Failed to create tar archive: {}", made.error().message())));
    part.emplace(std::move(*made));
    return storage::write_backup_archive(mount_dir, part->fd());
  });
  if (!written) co_return std::unexpected(std::move(written).error());
  spdlog::info("Backup: uploading {} bytes to S3 key {} for sandbox {}", written->size, key, sandbox_id);
  auto uploaded = co_await store->upload_from_hashed_file(key, part->path(), written->sha256_hex, written->size);
  // Runs before the upload's result is checked, so success and failure both drop the file here,
  // and the disk work stays off the executor's thread.
  co_await on_pool([&] { part.reset(); });
  if (!uploaded) co_return std::unexpected(std::move(uploaded).error());
  spdlog::info("Backup: sandbox {} backed up to {} ({} bytes)", sandbox_id, key, written->size);
  // The size is that of the written archive, not of the mount's files.
  co_return models::BackupSandboxResponse{key, written->size};
}

}  // namespace kel_ctrl::sandbox
