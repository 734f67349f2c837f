#pragma once
// Opening files beneath a directory that someone else can write into (a sandbox's mount): no
// path, symbolic link or "..", however planted, leads out of it.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <system_error>

#include "utils/fd_io.hpp"

namespace kel_ctrl::utils {

// True for the errors that mean "this path would leave the directory".
bool is_escape_error(const std::error_code& ec);

// Opens `relative` (a relative path) beneath the directory `root_fd` with open(2) `flags` and
// `mode`. Symbolic links are followed only while they stay beneath the directory; any other
// way out fails with an escape error (EXDEV or ELOOP).
std::expected<OwnedFd, std::error_code> open_beneath(int root_fd, const std::filesystem::path& relative, int flags,
                                                     mode_t mode = 0);

// Creates the directory `relative` and its missing parents beneath `root_fd` (each new one with
// `mode` before the umask); existing directories are fine.
std::error_code create_directories_beneath(int root_fd, const std::filesystem::path& relative, mode_t mode);

}  // namespace kel_ctrl::utils
