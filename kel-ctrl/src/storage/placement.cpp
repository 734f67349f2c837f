/*
 * Moves or copies unpacked trees into place and widens their modes and owners. Both movers try a
 * rename for each top-level entry and, when it fails, fall back to a copy, chosen by whether the
 * entry itself is a directory. The swap keeps the old content in a side folder until the last new
 * entry is in, so it can undo itself; the other mover leaves its partial result. The permission
 * walk is separate and goes from descriptor to descriptor. Nothing is shared between calls but the
 * file system.
 */
#include "storage/placement.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "utils/debug_quote.hpp"
#include "utils/fd_io.hpp"
#include "utils/text.hpp"

namespace kel_ctrl::storage {
namespace fs = std::filesystem;
namespace {

using utils::OwnedFd;

// Contents and permission bits of a regular file. Neither end is followed if it is a link, so
// a link already sitting at the target is refused rather than written through.
std::expected<void, std::string> copy_file_nofollow(const fs::path& from, const fs::path& to) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the type check
  // below could refuse it.
  OwnedFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return std::unexpected(utils::errno_text(errno));
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(utils::errno_text(errno));
  // Checked on the open descriptor, not the path, so the file judged is the file read.
  if (!S_ISREG(st.st_mode)) return std::unexpected("the source path is not a regular file");
  // Keeps setuid, setgid and sticky along with the access bits and drops the type: 0100644 becomes
  // 0644.
  const mode_t mode = st.st_mode & 07777;
  // The mode given here counts only when the file is created, and the umask cuts it: 0666 under
  // umask 022 gives 0644. The fchmod at the end sets the exact bits.
  OwnedFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.get() < 0) return std::unexpected(utils::errno_text(errno));
  std::array<char, 64 * 1024> buf;
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(utils::errno_text(errno));
    if (n == 0) break;
    // A write may take less than asked. If 40000 of 65536 bytes go out, the next call starts at
    // offset 40000 with 25536 left.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return std::unexpected(utils::errno_text(errno));
      done += w;
    }
  }
  // Comes after the last write because writing can clear setuid and setgid bits.
  if (::fchmod(out.get(), mode) != 0) return std::unexpected(utils::errno_text(errno));
  return {};
}

// Looks at the entry itself: a link to a directory gives false, and so does a path that is missing
// or can't be examined.
bool is_real_directory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

AppError internal(std::string text) { return AppError::internal_error(std::move(text)); }

// `name` is resolved against `parent_fd`; `shown` is the full path and serves the log only. A
// directory is changed before it is opened, so one of mode 0000 becomes listable for its owner in
// time for the walk below.
void fix_entry(int parent_fd, const char* name, const fs::path& shown) {
  struct stat st{};
  if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) return;
  // NOFOLLOW on both calls: an entry swapped for a link meanwhile is still not followed.
  if (::fchmodat(parent_fd, name, 0777, AT_SYMLINK_NOFOLLOW) != 0) {
    // Saved first, since the quoting and logging calls may overwrite errno.
    const int err = errno;
    spdlog::warn("chmod 777 failed on {}: {}", utils::debug_quoted(shown.native()), utils::errno_text(err));
  }
  (void)::fchownat(parent_fd, name, 1000, 1000, AT_SYMLINK_NOFOLLOW);
  if (!S_ISDIR(st.st_mode)) return;
  const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // On success the stream owns `fd` and closedir closes it; on failure it still has to be closed
  // by hand.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  while (const dirent* e = ::readdir(dir)) {
    // Following "." would recurse without end, and ".." would leave the tree.
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    fix_entry(::dirfd(dir), e->d_name, shown / e->d_name);
  }
  ::closedir(dir);
}

// Collected before the caller starts renaming, so the moves don't disturb a listing in progress.
std::vector<fs::path> entries_of(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(it->path());
  return out;
}

// Moves every entry of `from` into `to` by rename, up to the first that fails.
std::expected<void, std::string> move_entries(const fs::path& from, const fs::path& to) {
  for (const auto& entry : entries_of(from)) {
    std::error_code ec;
    fs::rename(entry, to / entry.filename(), ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", entry.string(), ec.message()));
  }
  return {};
}

// For clean-up, where a failure has nobody to report to. A link is removed itself, its target
// stays.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

// A link's text is copied unchanged, so a relative one resolves from its new place. Creating a
// link fails if `to` exists, while a regular file there is overwritten.
std::expected<void, std::string> copy_non_directory(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(from, ec))) {
    const fs::path target = fs::read_symlink(from, ec);
    if (!ec) fs::create_symlink(target, to, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
  }
  return copy_file_nofollow(from, to);
}

// An existing `dst` is merged into: files of the same name are overwritten, other entries stay.
Result<void> copy_dir_recursive(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  fs::create_directories(dst, ec);
  // An existing link there would carry the copy somewhere else.
  if (!ec && !is_real_directory(dst)) ec = std::make_error_code(std::errc::file_exists);
  if (ec) return std::unexpected(internal(fmt::format("Failed to create dir {}: {}", dst.string(), ec.message())));
  fs::directory_iterator it(src, ec);
  if (ec) return std::unexpected(internal(fmt::format("Failed to read dir {}: {}", src.string(), ec.message())));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path from = it->path();
    const fs::path to = dst / from.filename();
    if (is_real_directory(from)) {
      TRY(copy_dir_recursive(from, to));
    } else if (auto copied = copy_non_directory(from, to); !copied) {
      return std::unexpected(
          internal(fmt::format("Failed to copy {} -> {}: {}", from.string(), to.string(), copied.error())));
    }
  }
  // A failed increment ends the loop just as the last entry does; only `ec` tells the two apart.
  if (ec) return std::unexpected(internal(ec.message()));
  return ok();
}

// For a mount path of "/data/app" the entry "data" stays in `root`. If the path has no usable
// component, as with "/", `skip` stays empty and every entry is moved.
Result<void> move_root_archive_contents_into_mount(const fs::path& root, const fs::path& mount_dir,
                                                   const fs::path& mount_path) {
  fs::path skip;
  for (const auto& part : mount_path.relative_path()) {
    if (!part.empty() && part != "." && part != "..") {
      skip = part;
      break;
    }
  }
  // The whole listing first: entries leave the directory while it is being read otherwise.
  std::error_code ec;
  std::vector<fs::path> entries;
  fs::directory_iterator it(root, ec);
  if (ec) {
    return std::unexpected(AppError::sandbox_creation_failed(fmt::format(
        "Failed to read extracted archive directory {}: {}", utils::debug_quoted(root.native()), ec.message())));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  if (ec) {
    return std::unexpected(AppError::sandbox_creation_failed(fmt::format(
        "Failed to read extracted archive entry in {}: {}", utils::debug_quoted(root.native()), ec.message())));
  }

  for (const fs::path& from : entries) {
    if (!skip.empty() && from.filename() == skip) continue;
    const fs::path to = mount_dir / from.filename();
    std::error_code rename_ec;
    // Fails across file systems, and also when the target is a directory with content, in which
    // case the copy below merges the two.
    fs::rename(from, to, rename_ec);
    if (!rename_ec) continue;
    const std::string rename_error = rename_ec.message();
    auto removal_failed = [&](const std::error_code& e) {
      return std::unexpected(internal(fmt::format("Failed to remove {} after copying to {}: {} (rename failed: {})",
                                                  from.string(), to.string(), e.message(), rename_error)));
    };
    if (is_real_directory(from)) {
      TRY(copy_dir_recursive(from, to));
      // The source goes only after its whole copy succeeded, so a failed copy leaves the original
      // complete.
      if (fs::remove_all(from, ec); ec) return removal_failed(ec);
    } else {
      if (auto copied = copy_non_directory(from, to); !copied) {
        return std::unexpected(internal(fmt::format("Failed to copy {} -> {}: {} (rename failed: {})", from.string(),
                                                    to.string(), copied.error(), rename_error)));
      }
      if (fs::remove(from, ec); ec) return removal_failed(ec);
    }
  }
  return ok();
}

Result<void> replace_directory_content(const fs::path& host, const fs::path& source, const fs::path& aside) {
  // An existing `aside` is refused: it must start empty, or restoring would carry foreign entries
  // into `host`.
  if (::mkdir(aside.c_str(), 0700) != 0) {
    return std::unexpected(AppError::internal_error(fmt::format("Failed to create temp directory: {}", utils::errno_text(errno))));
  }
  std::vector<fs::path> placed;  // the archive's entries now in the host directory
  // Takes out only what this call put there, then brings the old entries back.
  auto restore = [&] {
    // New entries go first to free their names: an old "bin" can't be renamed over a new "bin"
    // that has content.
    for (const auto& entry : placed) remove_quietly(entry);
    if (auto back = move_entries(aside, host); !back) {
      spdlog::error("Could not put back the old content of {}: {}", utils::debug_quoted(host.string()), back.error());
      // Leaves `aside` in place, because it still holds the old entries that didn't get back.
      return;
    }
    remove_quietly(aside);
  };
  if (auto cleared = move_entries(host, aside); !cleared) {
    // Nothing is placed yet, so this only returns the entries already moved out.
    restore();
    return std::unexpected(AppError::internal_error(
        fmt::format("Failed to move the old content of {} aside: {}", host.string(), cleared.error())));
  }
  for (const auto& entry : entries_of(source)) {
    const fs::path target = host / entry.filename();
    std::error_code rename_ec;
    fs::rename(entry, target, rename_ec);
    if (!rename_ec) {
      placed.push_back(target);
      continue;
    }
    Result<void> copied = ok();
    if (is_real_directory(entry)) {
      copied = copy_dir_recursive(entry, target);
    } else if (auto c = copy_non_directory(entry, target); !c) {
      copied = std::unexpected(AppError::internal_error(
          fmt::format("Failed to copy {}: {} (rename failed: {})", entry.string(), c.error(), rename_ec.message())));
    }
    // A copy that failed part way may have left something behind: it is this call's too.
    placed.push_back(target);
    if (!copied) {
      restore();
      return copied;
    }
  }
  // The old content is given up only here, once each new entry is in; a failure to delete it
  // doesn't fail the swap.
  remove_quietly(aside);
  return ok();
}


// AT_FDCWD makes a relative path start at the working directory. If the path is itself a link,
// nothing is changed.
void fix_permissions_recursive(const fs::path& path) { fix_entry(AT_FDCWD, path.c_str(), path); }

void fix_perms(const fs::path& path) { fix_permissions_recursive(path); }

}  // namespace kel_ctrl::storage
