#pragma once
// Whole files through gzip in bounded buffers: one member at level 6 with a plain header, and
// back from the first member of a file. Blocking.
#include <expected>
#include <filesystem>
#include <string>

namespace kel_ctrl::sqlite {

struct GzipFailure {
  enum class Step { Read, Compress, Finish, Write } step;
  std::string reason;
};

std::expected<void, GzipFailure> gzip_file(const std::filesystem::path& source, const std::filesystem::path& target);

// Only the first gzip member is decompressed; whatever follows it is ignored.
std::expected<void, GzipFailure> gunzip_file(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace kel_ctrl::sqlite
