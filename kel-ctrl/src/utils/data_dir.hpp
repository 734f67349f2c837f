#pragma once
// Where the daemon keeps its files.
#include <filesystem>

#include "result.hpp"

namespace kel_ctrl::utils {

// KEL_DATA_DIR when set (and valid UTF-8), used as given; else `.tovu` in the home directory.
// Creates nothing.
Result<std::filesystem::path> get_tovu_data_dir();

// <data dir>/images/firecracker: the cache of disk images fetched from object storage.
// Creates nothing.
Result<std::filesystem::path> get_firecracker_images_dir();

}  // namespace kel_ctrl::utils
