#pragma once
// daemon.json: the daemon's back-end id towards the cloud, made once and kept.
#include <filesystem>
#include <optional>
#include <string>

#include "general_error.hpp"
#include "utils/data_dir.hpp"

namespace tovvmd {

using kel_ctrl::general::Error;
template <class T>
using Result = kel_ctrl::general::Result<T>;

struct DaemonState {
  std::string backend_id;
};

// `{\n  "backend_id": "<id>"\n}` with no final newline.
std::string render_state(const DaemonState& state);
// An object with a string `backend_id` (other keys ignored), or a one-string array.
Result<DaemonState> parse_state(std::string_view text);

// "td-" and 16 characters of a 64-letter alphabet, from the system's strong random source.
std::string new_backend_id();

// <data dir>/daemon.json, creating the data folder when missing.
Result<std::filesystem::path> daemon_state_path(const kel_ctrl::utils::DataDirSource& data_dir);

// The stored id, or the override (then saved), or a new id (then saved).
Result<std::string> load_or_init_state(const kel_ctrl::utils::DataDirSource& data_dir,
                                       const std::optional<std::string>& override_id);

}  // namespace tovvmd
