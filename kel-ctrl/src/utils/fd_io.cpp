/*
 * Moves and closes owned descriptors, and loops over read and write until the whole content is
 * through.
 */
#include "utils/fd_io.hpp"

#include <unistd.h>

#include <cerrno>

namespace kel_ctrl::utils {

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  // Without this check a self-move would close the descriptor and leave -1.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    // A write may take fewer bytes than offered; dropping the n written makes the next round
    // resume at the first unwritten byte.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::string, std::error_code> read_all(int fd) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // What was read before the failure is dropped.
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace kel_ctrl::utils
