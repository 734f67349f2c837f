#pragma once
// Files that must survive a crash: written beside the target, fsynced, then renamed over it.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

namespace kel_ctrl::fs {

// Replaces `target` with `bytes` through a unique temporary file in the same folder. `mode`
// is given to the new file (and so passes through the umask); `exact_mode` forces it with
// fchmod, for private files. On failure the target is unchanged and no temporary is left.
std::error_code write_file_atomic(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0666,
                                  bool exact_mode = false);

// Creates `dir` and its missing parents; each folder made here gets `mode`. An existing folder
// is left as it is. An empty path is the working directory and needs nothing.
std::error_code create_directories(const std::filesystem::path& dir, mode_t mode);

// The whole file, or the operating system's error (a folder gives EISDIR).
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

}  // namespace kel_ctrl::fs
