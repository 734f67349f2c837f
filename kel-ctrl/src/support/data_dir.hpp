#pragma once
// Where the daemon's files live is decided by the caller: start-up passes the data-directory
// service, tests pass a folder of their own.
#include <filesystem>
#include <functional>

#include "result.hpp"

namespace kel_ctrl::support {

using DataDirSource = std::function<Result<std::filesystem::path>()>;

inline DataDirSource fixed_data_dir(std::filesystem::path dir) {
  return [dir = std::move(dir)]() -> Result<std::filesystem::path> { return dir; };
}

}  // namespace kel_ctrl::support
