#pragma once
// HS256 JWT validation of our own, so that refusals read exactly as the API reports them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/base64.hpp"

namespace kel_ctrl::api {

struct JwtSettings {
  std::string_view secret;
  std::optional<std::string_view> audience;  // checked only when the token carries `aud`
  std::int64_t now = 0;                      // seconds since the Unix epoch
  std::int64_t leeway = 60;
};

// The verified claims, or the failure's description ("ExpiredSignature", "InvalidSignature",
// "InvalidToken", "InvalidAlgorithm", "InvalidAudience", "Missing required claim: exp",
// "Base64 error: ...", "JSON error: ...").
std::expected<nlohmann::json, std::string> validate_hs256(std::string_view token, const JwtSettings& settings);

using utils::base64url_decode;
using utils::base64url_encode;

// HMAC-SHA256 of `message` under `key`.
std::string hmac_sha256(std::string_view key, std::string_view message);

// Equal contents, compared in time that depends only on the lengths.
bool constant_time_equals(std::string_view a, std::string_view b);

std::int64_t unix_now();

}  // namespace kel_ctrl::api
