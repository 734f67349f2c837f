#pragma once
// Memory sizes as clients write them: bytes, or a number with a k/kb/m/mb/g/gb suffix.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kel_ctrl::utils {

// "4g", "512 MB", "+1k", "123" -> bytes (powers of 1024, saturating); none when unreadable.
std::optional<std::uint64_t> parse_memory_to_bytes(std::string_view text);

}  // namespace kel_ctrl::utils
