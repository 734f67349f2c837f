#pragma once
// Archives for sandboxes and mounts: storage keys, the local archive store, unpacking tar.gz
// safely, and the names of snapshot images. Plain blocking file-system calls.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "result.hpp"

namespace kel_ctrl::storage {

// A relative path such as team/app.tar.gz: inner "/" and "." components pass (so does an
// empty key); a leading "/", a ".." component or a NUL byte is refused with
// InvalidRequest "Invalid archive storage key: <key>".
Result<void> validate_storage_key(std::string_view key);

// CLOUD_LOCAL_STORAGE_PATH trimmed, when set, valid UTF-8 and not blank; else
// ~/.tovu/cloud/storage (which does not follow KEL_DATA_DIR).
Result<std::filesystem::path> cloud_local_storage_root();

// The local store's file for a key, after checking the key.
Result<std::filesystem::path> local_cloud_archive_path(std::string_view key);

// Unpacks a tar.gz held in memory into `dest` (created when missing). Every entry stays inside
// `dest`: leading "/" is stripped, entries with a ".." component are skipped, nothing is written
// through a symbolic link, hard links must name a file already unpacked inside `dest`, device
// nodes, FIFOs and sockets are skipped, and setuid, setgid and sticky bits are dropped. Existing
// files are replaced; modification times come from the archive. Entries unpacked before a
// failure stay. The error is the reason alone.
std::expected<void, std::string> unpack_tar_gz(std::string_view data, const std::filesystem::path& dest);

// The same, read from `fd` in kArchiveReadBlock pieces: memory stays bounded whatever the size.
inline constexpr std::size_t kArchiveReadBlock = 32 * 1024;
std::expected<void, std::string> unpack_tar_gz_fd(int fd, const std::filesystem::path& dest);

// Streams the archive file through the unpacker; S3Error "Failed to read local cloud archive
// <path>: <why>" (missing, unreadable, a directory) or "Failed to extract local cloud archive
// <path>: <why>".
Result<void> extract_local_cloud_archive(const std::filesystem::path& archive,
                                         const std::filesystem::path& dest);

// The name trimmed of white space: 1 to 64 bytes of ASCII letters, digits, '-', '_' and '.',
// not starting with '.' or '-'. InvalidRequest otherwise.
Result<std::string> validate_snapshot_image_name(std::string_view name);

}  // namespace kel_ctrl::storage
