#pragma once
// Asio's async_write hands the socket at most 64 KiB per send, whatever the caller's buffers
// hold. Bulk paths pass this condition instead: each send offers everything still unsent, so a
// megabyte costs one system call and one wake-up of the reader rather than sixteen.
#include <cstddef>
#include <limits>

#include <boost/system/error_code.hpp>

namespace kel_ctrl::runtime {

struct WholeWrites {
  std::size_t operator()(const boost::system::error_code& ec, std::size_t) const {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  }
};
inline constexpr WholeWrites whole_writes{};

}  // namespace kel_ctrl::runtime
