/*
 * Writes, creates and reads files through POSIX calls, returning errors as values.
 * write_file_atomic fills a temporary file and renames it over the target, so a reader sees either
 * the old content or the new.
 */
#include "support/atomic_file.hpp"

#include <cerrno>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace kel_ctrl::fs {
namespace {

// Call it before anything else can overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // write may take fewer bytes than asked: if 4 of 10 are taken, the loop goes on with 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Best effort: by now the rename has happened, so a failure is not reported.
void sync_folder(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::error_code write_file_atomic(const std::filesystem::path& target, std::string_view bytes, mode_t mode,
                                  bool exact_mode) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const auto dir = target.parent_path();
  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    // The same folder keeps the rename within one filesystem, where it is atomic.
    tmp = dir / fmt::format(".{}.tmp-{:016x}", target.filename().string(), rng());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    // Only a name collision is worth another try.
    if (fd < 0 && errno != EEXIST) return last_error();
  }
  if (fd < 0) return std::make_error_code(std::errc::file_exists);
  std::error_code ec;
  if (exact_mode && ::fchmod(fd, mode) != 0) ec = last_error();
  if (!ec) ec = write_all(fd, bytes);
  // The data must reach the disk before the rename makes it visible under the target's name.
  if (!ec && ::fsync(fd) != 0) ec = last_error();
  if (::close(fd) != 0 && !ec) ec = last_error();
  if (!ec && ::rename(tmp.c_str(), target.c_str()) != 0) ec = last_error();
  if (ec) {
    ::unlink(tmp.c_str());
    return ec;
  }
  sync_folder(dir);
  return {};
}

std::error_code create_directories(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  std::filesystem::path built;
  for (const auto& part : dir) {
    built /= part;
    // EEXIST also covers a plain file, hence the stat after the loop.
    if (::mkdir(built.c_str(), mode) == 0 || errno == EEXIST) continue;
    return last_error();
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return last_error();
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may change errno.
      auto ec = last_error();
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace kel_ctrl::fs
