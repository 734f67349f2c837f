#pragma once
// A file descriptor closed when it goes out of scope.
#include <unistd.h>

namespace kel_ctrl::utils {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace kel_ctrl::utils
