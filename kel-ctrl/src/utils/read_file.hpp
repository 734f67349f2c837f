#pragma once
// Reading a whole small file.
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace kel_ctrl::utils {

// The file's bytes, or the operating system's error (a directory gives EISDIR).
std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path);

}  // namespace kel_ctrl::utils
