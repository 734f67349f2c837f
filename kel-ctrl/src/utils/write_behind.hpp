#pragma once
// Write-behind for a file written front to back and synced at its end: once a window of
// `window` bytes is complete its disk write starts, and the window before it is waited for. The
// disk works while the writer goes on, the final fsync finds at most two windows left, and the
// file's dirty pages stay within two windows. Advisory: the final fsync reports any error.
#include <sys/types.h>

#include <cstddef>

namespace kel_ctrl::utils {

class WriteBehind {
 public:
  explicit WriteBehind(int fd, off_t window = off_t{8} << 20) : fd_(fd), window_(window) {}
  // After each write of `bytes` bytes at the end of the file.
  void wrote(std::size_t bytes);

 private:
  int fd_;
  off_t window_;
  off_t written_ = 0;  // bytes written so far
  off_t started_ = 0;  // bytes whose disk write has been started
};

}  // namespace kel_ctrl::utils
