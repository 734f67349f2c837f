/*
 * Opens files and creates directories relative to a root descriptor, keeping path resolution
 * inside that root. open_beneath has the kernel enforce this through openat2 and falls back to
 * open_walking, which goes one component at a time, once the system call proves to be missing.
 * create_directories_beneath builds on open_beneath, so it works with either way of resolving.
 */
#include "utils/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "utils/last_error.hpp"

namespace kel_ctrl::utils {
namespace {

// Set once openat2 has returned ENOSYS, so later calls go straight to the walk. Relaxed order is
// enough: the flag guards no other data, and a thread that misses it just repeats one failing
// call.
std::atomic<bool> openat2_missing{false};

int sys_openat2(int dirfd, const char* path, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags) | O_CLOEXEC;
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

// Kernels without openat2: every component is opened without following links, so a link
// anywhere on the way is refused (ELOOP), even one that stays inside.
std::expected<OwnedFd, std::error_code> open_walking(int root_fd, const std::filesystem::path& relative, int flags,
                                                     mode_t mode) {
  std::vector<std::string> parts;
  for (const auto& p : relative) {
    if (p.empty() || p == ".") continue;
    if (p == "..") return std::unexpected(std::make_error_code(std::errc::cross_device_link));
    parts.push_back(p.string());
  }
  // A duplicate lets dir own and close its descriptor without closing the caller's root_fd.
  OwnedFd dir(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (dir.get() < 0) return std::unexpected(last_error());
  if (parts.empty()) {
    OwnedFd self(::openat(root_fd, ".", flags | O_CLOEXEC, mode));
    if (self.get() < 0) return std::unexpected(last_error());
    return self;
  }
  // For a/b/c this opens a, then b inside a; each move into dir closes the level above. Only the
  // last component gets the caller's flags.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    OwnedFd next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return std::unexpected(last_error());
    dir = std::move(next);
  }
  OwnedFd last(::openat(dir.get(), parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (last.get() < 0) return std::unexpected(last_error());
  return last;
}

}  // namespace

bool is_escape_error(const std::error_code& ec) {
  return ec == std::errc::cross_device_link || ec == std::errc::too_many_symbolic_link_levels;
}

std::expected<OwnedFd, std::error_code> open_beneath(int root_fd, const std::filesystem::path& relative, int flags,
                                                     mode_t mode) {
  if (relative.is_absolute()) return std::unexpected(std::make_error_code(std::errc::cross_device_link));
  if (!openat2_missing.load(std::memory_order_relaxed)) {
    const std::string path = relative.empty() ? std::string(".") : relative.string();
    int fd = sys_openat2(root_fd, path.c_str(), flags, mode);
    if (fd >= 0) return OwnedFd(fd);
    if (errno != ENOSYS) return std::unexpected(last_error());
    openat2_missing.store(true, std::memory_order_relaxed);
  }
  return open_walking(root_fd, relative, flags, mode);
}

// Reopens the parent from the root for every part, so an entry swapped for a link meanwhile is
// still resolved beneath the root. For a/b it makes a in the root, then opens a and makes b there.
std::error_code create_directories_beneath(int root_fd, const std::filesystem::path& relative, mode_t mode) {
  std::filesystem::path done;
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    auto parent = open_beneath(root_fd, done, O_RDONLY | O_DIRECTORY);
    if (!parent) return parent.error();
    // EEXIST does not tell what kind of entry is there; the next open with O_DIRECTORY refuses
    // anything but a directory.
    if (::mkdirat(parent->get(), part.c_str(), mode) != 0 && errno != EEXIST) return last_error();
    done /= part;
  }
  // What exists under the last name must be a directory reached beneath the root.
  auto last = open_beneath(root_fd, done, O_RDONLY | O_DIRECTORY);
  return last ? std::error_code{} : last.error();
}

}  // namespace kel_ctrl::utils
