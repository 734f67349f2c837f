#pragma once
// Placing unpacked trees into mount directories and opening them up for the guest user.
// Symbolic links are carried over as links and never followed. Plain blocking calls; each
// operation stops at its first failure and leaves what it already did.
#include <expected>
#include <filesystem>
#include <string>

#include "result.hpp"

namespace kel_ctrl::storage {

// Copies `src` into `dst` (created with its parents): directories recursively, links as links,
// other entries as files with their contents and permission bits. InternalError on failure.
Result<void> copy_dir_recursive(const std::filesystem::path& src, const std::filesystem::path& dst);

// A link recreated at `to` with the same target text; anything else copied as a regular file
// (contents and permission bits), neither end followed. The reason alone on failure.
std::expected<void, std::string> copy_non_directory(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves every top-level entry of `root` into `mount_dir`, except the entry named like the first
// component of `mount_path` (the one that holds the mount directory). Each entry is renamed, or
// copied and removed when the rename fails.
Result<void> move_root_archive_contents_into_mount(const std::filesystem::path& root,
                                                   const std::filesystem::path& mount_dir,
                                                   const std::filesystem::path& mount_path);

// Swaps the content of `host` for the entries of `source`: the old entries move into `aside`
// (a new folder beside `host`, so each move is a rename on one file system), the new ones are
// renamed in (copied when that fails), and on any failure what was placed is taken out and the
// old entries come back. `aside` is gone afterwards. InternalError on failure.
Result<void> replace_directory_content(const std::filesystem::path& host, const std::filesystem::path& source,
                                       const std::filesystem::path& aside);

// Mode 0777 and owner 1000:1000 on the path and everything below it, depth first. Symbolic
// links are neither followed nor changed. A refused mode change is logged at warning level;
// a refused owner change (usual without superuser rights) and unreadable entries are ignored.
void fix_permissions_recursive(const std::filesystem::path& path);
// The same walk, for a mount directory replaced from an archive.
void fix_perms(const std::filesystem::path& path);

}  // namespace kel_ctrl::storage
