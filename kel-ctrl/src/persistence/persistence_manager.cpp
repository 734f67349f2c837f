/*
 * Stores one YAML record per sandbox folder and keeps parsed records in memory, so that a repeated
 * lookup can cost one stat instead of a parse. A shared load stamps the file, parses it and caches
 * the result only when the stamp is old enough and no save or delete through this store came in
 * between. A cached lookup compares the kept stamp with a fresh one. Saves and deletes drop the
 * cached record and advance a counter that copies of the store share. Ids given by callers are
 * checked before they are joined to a path.
 */
#include "persistence/persistence_manager.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "codec/writer.hpp"
#include "persistence/durable_file.hpp"
#include "persistence/yaml_writer.hpp"
#include "utils/data_dir.hpp"
#include "utils/read_file.hpp"
#include "utils/unicode_text.hpp"

namespace kel_ctrl::persistence {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRecordFile = "sandbox.yaml";

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Does not follow links, so a dangling symlink counts as existing here but fails in
// `status_readable`.
bool entry_exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool status_readable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool is_dir_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What tells one version of a record file from another without reading it.
struct FileStamp {
  dev_t dev = 0;
  // Saves rename a new file into place while the old one still exists, so the inode differs even
  // when the size is the same.
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  // Moves on with a change of content or metadata, even when a program sets the mtime back.
  std::int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// 2 s and 5 ns become 2'000'000'005.
std::int64_t ns_of(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

std::optional<FileStamp> stamp_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_size, ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

// File times advance in coarse ticks: a file changed in the tick it was stamped in could keep its
// stamp. One whose times are this far behind the clock changes them with any later write.
constexpr std::int64_t kSettledNs = 50'000'000;

// Both times must be old enough: with both at 1000 ms, the stamp is refused at 1030 ms and
// accepted at 1050 ms. A time ahead of the clock gives a negative difference and is refused too.
bool settled(const FileStamp& stamp) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto at = ns_of(now);
  return at - stamp.mtime_ns >= kSettledNs && at - stamp.ctime_ns >= kSettledNs;
}

}  // namespace

struct PersistenceManager::RecordCache {
  struct Entry {
    FileStamp stamp;
    std::shared_ptr<const models::PersistedSandbox> record;
  };
  // Guards the counter and the map. It is held for work on those two only, not while a file is
  // stamped or parsed.
  std::mutex mu;
  // Advanced by every save and delete here: a parse that overlapped one is not kept.
  std::uint64_t generation = 0;
  std::unordered_map<std::string, Entry> by_id;
};

PersistenceManager::PersistenceManager(std::filesystem::path dir)
    : dir_(std::move(dir)), parsed_(std::make_shared<RecordCache>()) {}

// The counter and the map change under one lock, so a load in another thread either sees the new
// count and does not keep its parse, or has already inserted a record that the erase removes.
// There is one counter for all ids: a change to one sandbox also keeps an overlapping parse of
// another out of the cache, which costs a later parse but returns nothing wrong.
void PersistenceManager::forget_parsed(std::string_view id) const {
  std::lock_guard lock(parsed_->mu);
  ++parsed_->generation;
  parsed_->by_id.erase(std::string(id));
}

std::shared_ptr<const models::PersistedSandbox> PersistenceManager::cached_sandbox_metadata(std::string_view id) const {
  if (!is_valid_sandbox_id(id)) return nullptr;
  RecordCache::Entry entry;
  {
    std::lock_guard lock(parsed_->mu);
    auto it = parsed_->by_id.find(std::string(id));
    if (it == parsed_->by_id.end()) return nullptr;
    // Copied out so that the stat below runs without the lock. The shared pointer keeps the record
    // alive if another thread erases the entry meanwhile.
    entry = it->second;
  }
  auto now = stamp_of(dir_ / id / kRecordFile);
  // A missing or changed file gives null. The stale entry stays in the map until a later load
  // replaces it or a save or delete erases it.
  if (!now || *now != entry.stamp) return nullptr;
  return entry.record;
}

Result<std::shared_ptr<const models::PersistedSandbox>> PersistenceManager::load_shared_sandbox_metadata(
    std::string_view id) const {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(parsed_->mu);
    generation = parsed_->generation;
  }
  // Stamped before reading: a write in between leaves a stamp older than the text, never newer.
  auto stamp = is_valid_sandbox_id(id) ? stamp_of(dir_ / id / kRecordFile) : std::nullopt;
  auto record = TRY(load_sandbox_metadata(id));
  auto shared = std::make_shared<const models::PersistedSandbox>(std::move(record));
  // An unsettled file is still returned, just not cached, so loads within 50 ms of a write parse
  // the file again.
  if (stamp && settled(*stamp)) {
    std::lock_guard lock(parsed_->mu);
    // If the counter was 7 before the read and is 8 now, some record was saved or deleted
    // meanwhile and this text may be outdated.
    if (parsed_->generation == generation) parsed_->by_id.insert_or_assign(std::string(id), RecordCache::Entry{*stamp, shared});
  }
  return shared;
}

bool is_valid_sandbox_id(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

Result<void> ensure_data_dir(const std::filesystem::path& dir) {
  if (entry_exists(dir)) return ok();
  if (auto ec = create_private_directories(dir)) {
    return std::unexpected(
        AppError::persistence_error(fmt::format("Failed to create data directory {}: {}", dir.string(), ec.message())));
  }
  spdlog::info("Created data directory: {}", dir.string());
  return ok();
}

std::expected<std::string, std::string> sandbox_yaml_text(const models::PersistedSandbox& record) {
  return to_yaml_text(codec::to_json(record));
}

Result<PersistenceManager> PersistenceManager::create() {
  auto dir = TRY(utils::get_tovu_data_dir()) / "sandboxes";
  TRY(ensure_data_dir(dir));
  return PersistenceManager(std::move(dir));
}

Result<models::PersistedSandbox> PersistenceManager::load_sandbox_metadata(std::string_view id) const {
  if (!is_valid_sandbox_id(id)) return std::unexpected(AppError::sandbox_not_found_in_filesystem(std::string(id)));
  const auto file = dir_ / id / kRecordFile;
  // A path that cannot be stat'ed is reported as not found, while a file that is there but cannot
  // be read, decoded or parsed gives a persistence error.
  if (!status_readable(file)) return std::unexpected(AppError::sandbox_not_found_in_filesystem(std::string(id)));
  auto text = utils::read_file_bytes(file);
  if (!text) {
    return std::unexpected(AppError::persistence_error(
        fmt::format("Failed to read sandbox metadata from {}: {}", file.string(), text.error().message())));
  }
  if (!utils::is_valid_utf8(*text)) {
    return std::unexpected(AppError::persistence_error(
        fmt::format("Failed to read sandbox metadata from {}: stream did not contain valid UTF-8", file.string())));
  }
  auto record = codec::read_yaml<models::PersistedSandbox>(*text);
  if (!record) {
    return std::unexpected(AppError::persistence_error(
        fmt::format("Failed to deserialize sandbox metadata from {}: {}", file.string(), record.error().detail())));
  }
  return std::move(*record);
}

Result<void> PersistenceManager::save_sandbox_metadata(const models::PersistedSandbox& record) const {
  // A record whose id is not one path component must never reach a path join.
  if (!is_valid_sandbox_id(record.id)) {
    return std::unexpected(AppError::persistence_error(
        fmt::format("Failed to create sandbox directory for {:?}: invalid sandbox id", record.id)));
  }
  const auto dir = dir_ / record.id;
  if (!entry_exists(dir)) {
    if (auto ec = create_private_directories(dir)) {
      return std::unexpected(AppError::persistence_error(
          fmt::format("Failed to create sandbox directory {}: {}", dir.string(), ec.message())));
    }
  }
  // Serialized before the file is touched: a record that cannot be expressed as YAML leaves the
  // previous file as it was.
  auto text = sandbox_yaml_text(record);
  if (!text) {
    return std::unexpected(
        AppError::persistence_error(fmt::format("Failed to serialize sandbox metadata: {}", text.error())));
  }
  const auto file = dir / kRecordFile;
  auto written = write_file_durably(file, *text);
  // After the rename: a parse that began before it is not kept either.
  forget_parsed(record.id);
  // Checked only after the parsed copy is dropped, so even a failed write sends the next lookup
  // back to the file.
  if (!written) {
    return std::unexpected(AppError::persistence_error(
        fmt::format("Failed to write sandbox metadata to {}: {}", file.string(), written.error().message())));
  }
  spdlog::info("Saved sandbox metadata to {}", file.string());
  return ok();
}

Result<std::vector<std::string>> PersistenceManager::list_sandbox_directories() const {
  if (!status_readable(dir_)) return std::vector<std::string>{};
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) {
    return std::unexpected(
        AppError::persistence_error(fmt::format("Failed to read data directory {}: {}", dir_.string(), os_text(errno))));
  }
  std::vector<std::string> ids;
  for (;;) {
    // `readdir` returns null both at the end and on failure, and only errno tells them apart, so
    // it is cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      // Kept before `closedir`, which may overwrite errno.
      int err = errno;
      ::closedir(d);
      if (err != 0) {
        return std::unexpected(
            AppError::persistence_error(fmt::format("Failed to read directory entry: {}", os_text(err))));
      }
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || !utils::is_valid_utf8(name)) continue;
    const auto entry = dir_ / name;
    // A symlink to a folder counts. A folder without a record does not, such as one that a save
    // has created but not yet filled.
    if (is_dir_following_links(entry) && entry_exists(entry / kRecordFile)) ids.emplace_back(name);
  }
  std::stable_sort(ids.begin(), ids.end());
  return ids;
}

// Parses every listed record from disk without using the cache, so the cost grows with the number
// of sandboxes.
Result<std::optional<std::string>> PersistenceManager::find_sandbox_by_slug(std::string_view slug) const {
  const auto ids = TRY(list_sandbox_directories());
  std::optional<std::string> winner;
  std::chrono::system_clock::duration winner_time{};
  for (const auto& id : ids) {
    auto record = load_sandbox_metadata(id);
    if (!record) {
      spdlog::error("Failed to load metadata for {}: {}", id, record.error().message());
      continue;
    }
    if (record->slug != slug) continue;
    // Times before 1970 count as zero, so such records tie and the greater id decides.
    auto since_epoch = std::max(record->created_at.time_since_epoch(), std::chrono::system_clock::duration::zero());
    // For ids a, b and c with times 5, 9 and 9, b replaces a by time and c replaces b by id.
    if (!winner || since_epoch > winner_time || (since_epoch == winner_time && id > *winner)) {
      winner = id;
      winner_time = since_epoch;
    }
  }
  return winner;
}

Result<void> PersistenceManager::delete_sandbox_directory(std::string_view id) const {
  // Also keeps an id such as `..` from reaching `remove_all`, where it would name the parent
  // folder.
  if (!is_valid_sandbox_id(id)) return ok();
  const auto dir = dir_ / id;
  // A load that runs between this and the removal may cache the record again, but a lookup then
  // finds no file to stamp and returns null.
  forget_parsed(id);
  if (!status_readable(dir)) return ok();
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) {
    return std::unexpected(AppError::persistence_error(
        fmt::format("Failed to delete sandbox directory {}: {}", dir.string(), ec.message())));
  }
  spdlog::info("Deleted sandbox directory: {}", dir.string());
  return ok();
}

}  // namespace kel_ctrl::persistence
