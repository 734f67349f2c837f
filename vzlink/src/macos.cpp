/*
 * Asks the C library for a new machine identifier in a fixed buffer and cuts that buffer to the
 * reported length.
 */
#include "macos.hpp"

#include <algorithm>

#include "ffi.hpp"

namespace vzlink::macos {

std::expected<std::vector<uint8_t>, error::AvfError> new_machine_identifier() {
  constexpr int64_t kCapacity = 1024;
  std::vector<uint8_t> buf(kCapacity, 0);
  int32_t n = avf_macos_new_machine_id(buf.data(), kCapacity);
  if (n < 0) return std::unexpected(error::AvfError::from_ffi(n, ffi::last_error_message()));
  // A reported length above 1024 is capped, since resize would otherwise append zero bytes.
  buf.resize(static_cast<size_t>(std::min<int64_t>(n, kCapacity)));
  return buf;
}

}  // namespace vzlink::macos
