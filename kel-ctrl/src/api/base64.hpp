#pragma once
// Standard Base64 (RFC 4648: A-Z, a-z, 0-9, "+", "/") as the file routes carry file contents.
#include <expected>
#include <string>
#include <string_view>

namespace kel_ctrl::api {

// Padded with "=" to a multiple of 4.
std::string base64_encode(std::string_view bytes);
// Strict: padding required, no whitespace, unused bits of the last symbol zero. The refusal
// names the fault ("Invalid padding", "Invalid symbol 32, offset 3.", ...).
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace kel_ctrl::api
