#pragma once
// An owned file descriptor that can be moved, and whole-buffer reads and writes on one.
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace kel_ctrl::utils {

class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  OwnedFd& operator=(OwnedFd&& o) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();
  int get() const { return fd_; }
  // Hands the descriptor on: this object no longer closes it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Writes every byte, retrying short and interrupted writes.
std::error_code write_all(int fd, std::string_view bytes);

// Reads until end of file.
std::expected<std::string, std::error_code> read_all(int fd);

}  // namespace kel_ctrl::utils
