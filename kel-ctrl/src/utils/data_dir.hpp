#pragma once
// Where the daemon keeps its files.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

#include "result.hpp"

namespace kel_ctrl::utils {

// Where the daemon's files live is decided by the caller: start-up passes the data-directory
// service, tests pass a folder of their own.
using DataDirSource = std::function<Result<std::filesystem::path>()>;

inline DataDirSource fixed_data_dir(std::filesystem::path dir) {
  return [dir = std::move(dir)]() -> Result<std::filesystem::path> { return dir; };
}

// HOME when it is set and not empty, else the account database's entry for this user.
std::optional<std::filesystem::path> home_dir();

// KEL_DATA_DIR when set (and valid UTF-8), used as given; else `.tovu` in the home directory.
// Creates nothing.
Result<std::filesystem::path> get_tovu_data_dir();

// <data dir>/images/firecracker: the cache of disk images fetched from object storage.
// Creates nothing.
Result<std::filesystem::path> get_firecracker_images_dir();

// <data dir>/work: a folder only the daemon's user can enter, for transfers staged on disk
// (archives being fetched, backups being uploaded). Created 0700 when missing; refused when it
// is a link or not a directory, or is not ours, or others may enter it.
std::expected<std::filesystem::path, std::error_code> private_work_dir();

}  // namespace kel_ctrl::utils
