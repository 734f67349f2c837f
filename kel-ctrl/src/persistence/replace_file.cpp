/*
 * Writes the content to a temporary file, flushes it, renames it over the target and flushes the
 * folder. Flushing before the rename keeps a crash from leaving the new name on incomplete data.
 */
#include "persistence/replace_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kel_ctrl::persistence {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

bool write_all(int fd, std::string_view data) {
  // One `write` may take only part: if 4 of 10 bytes go out, the loop continues with the other 6.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Makes a finished rename survive a power loss.
bool sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

}  // namespace

std::expected<void, ReplaceFailure> replace_file(const std::filesystem::path& target, std::string_view contents) {
  const auto fail = [](ReplaceFailure::Step step) { return std::unexpected(ReplaceFailure{step, last_error()}); };
  // Placed beside the target because a rename cannot cross file systems.
  std::string temp = target.string() + ".tmp.XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(ReplaceFailure::Step::Write);
  const bool written = write_all(fd, contents) && ::fsync(fd) == 0;
  const int write_errno = errno;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    // Reports the first failure: errno of the write or fsync if that failed, otherwise that of
    // `close`.
    const ReplaceFailure failure{ReplaceFailure::Step::Write, {written ? errno : write_errno, std::system_category()}};
    ::unlink(temp.c_str());
    return std::unexpected(failure);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    auto failure = fail(ReplaceFailure::Step::Rename);
    ::unlink(temp.c_str());
    return failure;
  }
  auto folder = target.parent_path();
  if (folder.empty()) folder = ".";
  // The new content is already in place here, so this failure means only that its durability is
  // unconfirmed.
  if (!sync_folder(folder)) return fail(ReplaceFailure::Step::Rename);
  return {};
}

}  // namespace kel_ctrl::persistence
