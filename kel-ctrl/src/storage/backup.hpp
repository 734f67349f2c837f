#pragma once
// The backup archive of a mount directory: a GNU tar, gzip level 6, every entry under
// "workspace/". Written straight to a file descriptor, so memory stays at libarchive's blocks
// whatever the mount holds. Plain blocking calls.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "result.hpp"

namespace kel_ctrl::storage {

struct WrittenArchive {
  std::uint64_t size = 0;
  std::string sha256_hex;  // of the bytes written
};

// Packs `mount_dir` into `out_fd`. The tree is walked from the directory's descriptor without
// following a link: links are stored as links, only regular files are opened (never blocking on
// a FIFO), other special files are stored as headers. S3Error "Failed to create tar archive:
// <why>", "Failed to finish tar archive: <why>" or "Failed to finish gzip compression: <why>".
Result<WrittenArchive> write_backup_archive(const std::filesystem::path& mount_dir, int out_fd);

}  // namespace kel_ctrl::storage
