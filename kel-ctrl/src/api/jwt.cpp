/*
 * Checks a signed token and returns its claims, or a short text that says why it was refused. The
 * token is cut at its dots, the header must name HS256, and the signature is recomputed and
 * compared before the payload is parsed at all; expiry and audience come last. Secret, audience
 * and current time arrive in the settings, so the check reads no clock itself.
 */
#include "api/jwt.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "utils/base64.hpp"

namespace kel_ctrl::api {
namespace {


// Decodes, then parses, and turns both kinds of failure into text. The parser throws on bad input,
// so the catch keeps that from leaving validate_hs256, which reports by return value.
std::expected<nlohmann::json, std::string> parse_json_part(std::string_view text) {
  auto b = utils::base64url_decode_checked(text);
  if (!b) return std::unexpected("Base64 error: " + b.error());
  try {
    return nlohmann::json::parse(*b);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("JSON error: {}", e.what()));
  }
}

// `exp` as whole seconds; floats, strings and negative numbers do not count as the claim.
std::optional<std::int64_t> exp_claim(const nlohmann::json& claims) {
  auto it = claims.find("exp");
  if (it == claims.end()) return std::nullopt;
  // Capped before the cast, since a value over INT64_MAX would turn negative and look long
  // expired.
  if (it->is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX));
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::int64_t>();
  return std::nullopt;
}

bool audience_matches(const nlohmann::json& aud, std::string_view want) {
  if (aud.is_string()) return aud.get_ref<const std::string&>() == want;
  if (aud.is_array()) {
    if (!std::all_of(aud.begin(), aud.end(), [](const auto& v) { return v.is_string(); })) return true;
    // One equal entry is enough: ["a","b"] matches "b". An empty array matches nothing.
    return std::any_of(aud.begin(), aud.end(), [&](const auto& v) { return v.template get_ref<const std::string&>() == want; });
  }
  return true;  // an `aud` of another shape is not an audience claim
}

}  // namespace

// Returns the raw digest, 32 bytes for SHA-256 and not hex, so it compares directly with a decoded
// signature. The length is passed on because the digest may contain zero bytes.
std::string hmac_sha256(std::string_view key, std::string_view message) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), md.data(), &len);
  return std::string(reinterpret_cast<const char*>(md.data()), len);
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes one length for both sides, so unequal sizes must leave here or it would
  // read past the shorter one.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::expected<nlohmann::json, std::string> validate_hs256(std::string_view token, const JwtSettings& settings) {
  // The last dot ends the signed text and the first one ends the header, so two dots are the least
  // a token needs.
  auto last_dot = token.rfind('.');
  if (last_dot == std::string_view::npos) return std::unexpected(std::string("InvalidToken"));
  // Header, dot and payload exactly as received: the signature covers these encoded characters,
  // not the decoded JSON.
  std::string_view signed_part = token.substr(0, last_dot);
  std::string_view signature = token.substr(last_dot + 1);
  auto first_dot = signed_part.find('.');
  if (first_dot == std::string_view::npos) return std::unexpected(std::string("InvalidToken"));
  std::string_view header_part = signed_part.substr(0, first_dot);
  std::string_view payload_part = signed_part.substr(first_dot + 1);

  auto header = parse_json_part(header_part);
  if (!header) return std::unexpected(header.error());
  if (!header->is_object() || !header->contains("alg") || !(*header)["alg"].is_string())
    return std::unexpected(std::string("JSON error: missing field `alg`"));
  // An exact match, so "hs256" and "none" are both refused before any signature work.
  if ((*header)["alg"] != "HS256") return std::unexpected(std::string("InvalidAlgorithm"));

  auto sig = utils::base64url_decode_checked(signature);
  if (!sig) return std::unexpected("Base64 error: " + sig.error());
  if (!constant_time_equals(*sig, hmac_sha256(settings.secret, signed_part)))
    return std::unexpected(std::string("InvalidSignature"));

  auto claims = parse_json_part(payload_part);
  if (!claims) return std::unexpected(claims.error());
  if (!claims->is_object()) return std::unexpected(std::string("JSON error: invalid type, expected a map"));
  auto exp = exp_claim(*claims);
  if (!exp) return std::unexpected(std::string("Missing required claim: exp"));
  // The leeway extends the token's life: with exp 1000 and leeway 60 it passes at now 1060 and is
  // expired at 1061.
  if (*exp < settings.now - settings.leeway) return std::unexpected(std::string("ExpiredSignature"));
  if (settings.audience) {
    if (auto aud = claims->find("aud"); aud != claims->end() && !audience_matches(*aud, *settings.audience))
      return std::unexpected(std::string("InvalidAudience"));
  }
  return std::move(*claims);
}

}  // namespace kel_ctrl::api
