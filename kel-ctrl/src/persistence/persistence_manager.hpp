#pragma once
// The sandbox file store: one sandbox.yaml per sandbox, in <data dir>/sandboxes/<id>/.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/sandbox.hpp"
#include "result.hpp"

namespace kel_ctrl::persistence {

// Whether `id` can name a folder under the sandboxes directory: one path component, not `.` or
// `..`, no `/`, no NUL. Any other id names no sandbox.
bool is_valid_sandbox_id(std::string_view id);

// Creates `dir` (with its parents, mode 0700) unless something already exists at that path.
Result<void> ensure_data_dir(const std::filesystem::path& dir);

// The sandbox.yaml text of a record; the error is the writer's reason.
std::expected<std::string, std::string> sandbox_yaml_text(const models::PersistedSandbox& record);

// Blocking file I/O throughout; safe to share between threads. Saves replace the file in one
// rename, so a load never sees a half-written record and overlapping saves each land whole.
class PersistenceManager {
 public:
  // The store of <data dir>/sandboxes, created when missing.
  static Result<PersistenceManager> create();

  // Where per-sandbox folders live; other subsystems place their own files in them.
  const std::filesystem::path& sandboxes_dir() const { return dir_; }

  Result<models::PersistedSandbox> load_sandbox_metadata(std::string_view id) const;
  // The record as last parsed while its file has not changed since (one stat, no parse); none
  // when it has, or was never parsed through `load_shared_sandbox_metadata`.
  std::shared_ptr<const models::PersistedSandbox> cached_sandbox_metadata(std::string_view id) const;
  // Loads and parses the record and keeps it for `cached_sandbox_metadata`.
  Result<std::shared_ptr<const models::PersistedSandbox>> load_shared_sandbox_metadata(std::string_view id) const;
  Result<void> save_sandbox_metadata(const models::PersistedSandbox& record) const;
  // Stored sandbox ids in ascending byte order; none when the directory is missing.
  Result<std::vector<std::string>> list_sandbox_directories() const;
  // The id of the newest record with this slug (ties: the greater id); unreadable records are
  // logged and skipped.
  Result<std::optional<std::string>> find_sandbox_by_slug(std::string_view slug) const;
  // Removes the sandbox's folder and everything in it; a missing folder is success.
  Result<void> delete_sandbox_directory(std::string_view id) const;

 private:
  struct RecordCache;
  explicit PersistenceManager(std::filesystem::path dir);
  void forget_parsed(std::string_view id) const;
  std::filesystem::path dir_;
  // Shared by copies of this store: they name the same folder.
  std::shared_ptr<RecordCache> parsed_;
};

}  // namespace kel_ctrl::persistence
