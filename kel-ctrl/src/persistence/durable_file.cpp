/*
 * Replaces whole files so that a crash cannot leave a half-written one, and creates chains of
 * directories. The guarantee rests on the order in replace_file: write a temporary file, sync it,
 * close it, rename it, then sync the directory. Errors up to the close are reported as the Write
 * step, later ones as Rename. Helpers pass failures on through errno, so it must be read before
 * another call can change it.
 */
#include "persistence/durable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

#include <fmt/format.h>

#include "utils/last_error.hpp"

namespace kel_ctrl::persistence {
namespace {

using utils::last_error;

// write may accept fewer bytes than asked: if 4 of 10 are taken, the loop goes on with the other
// 6. A signal before anything was written just causes a retry.
std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Makes a finished rename survive a power loss.
std::error_code sync_directory(const std::filesystem::path& dir) {
  // The rename changes the directory, not the file, so the directory needs a sync of its own.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::error_code ec = ::fsync(fd) == 0 ? std::error_code{} : last_error();
  if (::close(fd) != 0 && !ec) ec = last_error();
  return ec;
}

// A new file of our own beside the target: never an existing file, never through a link.
int create_temporary(const std::filesystem::path& dir, const std::filesystem::path& target, mode_t mode,
                     std::filesystem::path& made) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // A process forked from this one would repeat this one's names (and meet the files of an
  // earlier fork that died mid-write): each process draws its own.
  static thread_local pid_t drawn_by = ::getpid();
  if (drawn_by != ::getpid()) {
    drawn_by = ::getpid();
    rng.seed(std::random_device{}());
  }
  for (int attempt = 0; attempt < 16; ++attempt) {
    // For target index.json and a draw of 255 the name is .index.json.tmp-00000000000000ff.
    made = dir / fmt::format(".{}.tmp-{:016x}", target.filename().string(), rng());
    int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    // Only a name clash is worth another draw; other errors go straight back with errno intact.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

std::expected<void, ReplaceFailure> replace_file(const std::filesystem::path& target, std::string_view contents,
                                                 mode_t mode, ModeRule rule) {
  using Step = ReplaceFailure::Step;
  // The temporary file must share the target's directory, because rename does not work across file
  // systems. A bare file name has no parent, hence ".".
  const auto dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::filesystem::path temp;
  const int fd = create_temporary(dir, target, mode, temp);
  if (fd < 0) return std::unexpected(ReplaceFailure{Step::Write, last_error()});
  std::error_code ec;
  // open filters the mode through the umask: 0644 under umask 077 gives 0600. Exact undoes that
  // before any content is written.
  if (rule == ModeRule::Exact && ::fchmod(fd, mode) != 0) ec = last_error();
  if (!ec) ec = write_all(fd, contents);
  // Without this sync the rename could reach the disk before the data, leaving an empty or partial
  // target after a power loss.
  if (!ec && ::fsync(fd) != 0) ec = last_error();
  // The descriptor is closed even after an earlier error, and that earlier error is the one kept.
  if (::close(fd) != 0 && !ec) ec = last_error();
  if (ec) {
    ::unlink(temp.c_str());
    return std::unexpected(ReplaceFailure{Step::Write, ec});
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    ec = last_error();
    ::unlink(temp.c_str());
    return std::unexpected(ReplaceFailure{Step::Rename, ec});
  }
  if (auto synced = sync_directory(dir)) return std::unexpected(ReplaceFailure{Step::Rename, synced});
  return {};
}

std::expected<void, std::error_code> write_file_durably(const std::filesystem::path& path, std::string_view bytes,
                                                        mode_t mode, ModeRule rule) {
  if (auto r = replace_file(path, bytes, mode, rule); !r) return std::unexpected(r.error().error);
  return {};
}

// Tries the deepest folder first and climbs only when a parent is missing. For a/b/c with only a
// present, making c fails, the recursion makes b, and c is tried again.
std::error_code create_directories(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), mode) == 0) return {};
  int err = errno;
  if (err == ENOENT && dir.has_relative_path() && dir.parent_path() != dir) {
    if (auto ec = create_directories(dir.parent_path(), mode)) return ec;
    if (::mkdir(dir.c_str(), mode) == 0) return {};
    err = errno;
  }
  // The folder may have existed before or been made by another process in the meantime; both are
  // fine. stat follows links, so a link to a directory is accepted.
  if (err == EEXIST) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::make_error_code(std::errc::not_a_directory);
  }
  return {err, std::generic_category()};
}

std::error_code create_private_directories(const std::filesystem::path& dir) {
  return create_directories(dir, kPrivateDirMode);
}

}  // namespace kel_ctrl::persistence
