/*
 * Fills 16 bytes from the kernel's random source, sets the version and variant bits and prints
 * them as hex.
 */
#include "utils/uuid.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

namespace kel_ctrl::utils {

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted, so the loop continues from
  // `got`.
  while (got < b.size()) {
    ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EINTR) std::abort();  // no entropy source: nothing sane to do
  }
  // The high half becomes 4: 0xAB turns into 0x4B.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  // The top two bits become 10, so this byte prints as 8, 9, a or b first.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
                     "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                     b[13], b[14], b[15]);
}

}  // namespace kel_ctrl::utils
