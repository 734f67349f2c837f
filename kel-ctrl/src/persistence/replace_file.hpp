#pragma once
// Replacing a small file so that a crash leaves either the old or the new content, never a mix.
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace kel_ctrl::persistence {

struct ReplaceFailure {
  enum class Step { Write, Rename };
  Step step;  // Write: the temporary file could not be made; Rename: it could not take the target's place
  std::error_code error;
};

// Writes `contents` to a new uniquely named file beside `target` (mode 0600), syncs it, renames
// it over `target` and syncs the folder. On failure the temporary file is removed and `target`
// keeps its previous content.
std::expected<void, ReplaceFailure> replace_file(const std::filesystem::path& target, std::string_view contents);

}  // namespace kel_ctrl::persistence
