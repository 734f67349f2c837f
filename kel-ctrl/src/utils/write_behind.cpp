/*
 * Turns the byte counts reported by the writer into sync_file_range calls on whole windows.
 */
#include "utils/write_behind.hpp"

#include <fcntl.h>

namespace kel_ctrl::utils {

void WriteBehind::wrote(std::size_t bytes) {
  written_ += static_cast<off_t>(bytes);
  // With 8 MiB windows, a first write of 20 MiB loops twice and leaves 4 MiB.
  while (written_ - started_ >= window_) {
    ::sync_file_range(fd_, started_, window_, SYNC_FILE_RANGE_WRITE);
    if (started_ >= window_) {
      ::sync_file_range(fd_, started_ - window_, window_,
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    }
    started_ += window_;
  }
}

}  // namespace kel_ctrl::utils
