/*
 * Creates, fills and publishes a temporary file. Ownership rests on two members: fd_ is closed
 * unless it is negative, and path_ is unlinked unless committed_ is set. The calls run create,
 * then the writes, then one commit.
 */
#include "utils/part_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "utils/fd_io.hpp"
#include "utils/last_error.hpp"

namespace kel_ctrl::utils {

std::expected<PartFile, std::error_code> PartFile::create(const std::filesystem::path& dir, std::string_view stem,
                                                          mode_t mode) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // O_EXCL fails on a name already taken, so another random name is tried, up to 16 times; other
  // errors end the loop at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto path = dir / fmt::format(".{}.{:016x}.partial", stem, rng());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return PartFile(fd, std::move(path));
    if (errno != EEXIST) return std::unexpected(last_error());
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

PartFile::PartFile(PartFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)), committed_(o.committed_) {
  o.fd_ = -1;
  o.committed_ = true;  // the moved-from object owns no file
}

PartFile::~PartFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(path_.c_str());
}

std::error_code PartFile::write(std::string_view bytes) { return write_all(fd_, bytes); }

std::expected<void, PartFile::CommitFailure> PartFile::commit(const std::filesystem::path& target) {
  using Step = CommitFailure::Step;
  std::error_code ec;
  if (::fsync(fd_) != 0) ec = last_error();
  // Closed even when fsync failed, keeping the first error. fd_ is then cleared so the destructor
  // does not close the number again, which might by then belong to another file.
  if (::close(fd_) != 0 && !ec) ec = last_error();
  fd_ = -1;
  if (ec) return std::unexpected(CommitFailure{Step::Sync, ec});
  if (::rename(path_.c_str(), target.c_str()) != 0) return std::unexpected(CommitFailure{Step::Rename, last_error()});
  // From here the destructor must not unlink path_. A later Sync failure therefore comes with the
  // target already in place.
  committed_ = true;
  // The rename itself must survive a power loss.
  const auto dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return std::unexpected(CommitFailure{Step::Sync, last_error()});
  if (::fsync(dfd) != 0) ec = last_error();
  ::close(dfd);
  if (ec) return std::unexpected(CommitFailure{Step::Sync, ec});
  return {};
}

}  // namespace kel_ctrl::utils
