#pragma once
// Base64 of RFC 4648: the standard alphabet (padded, as the file routes carry file contents) and
// the URL-safe one without padding (JWT parts).
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kel_ctrl::utils {

// Padded with "=" to a multiple of 4.
std::string base64_encode(std::string_view bytes);
// Strict: padding required, no whitespace, unused bits of the last symbol zero. The refusal
// names the fault ("Invalid padding", "Invalid symbol 32, offset 3.", ...).
std::expected<std::string, std::string> base64_decode(std::string_view text);

// URL-safe, unpadded. Strict: '=', foreign symbols, a length of 4n+1 and non-zero unused bits
// refuse; the refusal names the fault as base64_decode's does.
std::expected<std::string, std::string> base64url_decode_checked(std::string_view text);
std::optional<std::string> base64url_decode(std::string_view text);
std::string base64url_encode(std::string_view bytes);

}  // namespace kel_ctrl::utils
