/*
 * Reads a file to its end through a raw descriptor, retrying interrupted reads and dropping
 * partial content on an error.
 */
#include "utils/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kel_ctrl::utils {

std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path) {
  const auto os_error = [] { return std::unexpected(std::error_code(errno, std::system_category())); };
  // Opening a directory read-only succeeds, so its EISDIR comes from the first read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error();
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Built before close, which may overwrite errno.
      auto err = os_error();
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace kel_ctrl::utils
