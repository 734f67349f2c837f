#pragma once
// Files that must survive a crash, and the private folders they live in.
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace kel_ctrl::persistence {

// Writes `bytes` to a unique temporary file beside `path` (mode 0600), syncs it, renames it over
// `path` and syncs the folder: after a crash at any point `path` holds the old content or the
// new, never a mix. On failure the temporary file is removed.
std::expected<void, std::error_code> write_file_durably(const std::filesystem::path& path, std::string_view bytes);

// Creates `dir` and every missing parent with mode 0700; an existing directory is kept as it is.
std::error_code create_private_directories(const std::filesystem::path& dir);

}  // namespace kel_ctrl::persistence
