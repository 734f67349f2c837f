#pragma once
// Files that must survive a crash, and the private folders they live in.
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <sys/types.h>

namespace kel_ctrl::persistence {

// Private files (tokens, keys, records holding environment values) and their folders.
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateDirMode = 0700;

// How the new file gets its mode: exactly as given (private files), or through the umask.
enum class ModeRule { Exact, Umask };

struct ReplaceFailure {
  enum class Step { Write, Rename };
  Step step;  // Write: the temporary file could not be made; Rename: it could not take the target's place
  std::error_code error;
};

// Writes `contents` to a new uniquely named file beside `target`, syncs it, renames it over
// `target` and syncs the folder: after a crash at any point `target` holds the old content or
// the new, never a mix. On failure the temporary file is removed and `target` keeps its
// previous content.
std::expected<void, ReplaceFailure> replace_file(const std::filesystem::path& target, std::string_view contents,
                                                 mode_t mode = kPrivateFileMode, ModeRule rule = ModeRule::Exact);

// replace_file for callers that do not tell the two failing steps apart.
std::expected<void, std::error_code> write_file_durably(const std::filesystem::path& path, std::string_view bytes,
                                                        mode_t mode = kPrivateFileMode,
                                                        ModeRule rule = ModeRule::Exact);

// Creates `dir` and every missing parent; each folder made here gets `mode`. An existing
// directory is kept as it is; an empty path is the working directory and needs nothing.
std::error_code create_directories(const std::filesystem::path& dir, mode_t mode);

// create_directories with mode 0700.
std::error_code create_private_directories(const std::filesystem::path& dir);

}  // namespace kel_ctrl::persistence
