/*
 * Checks how login credentials are read, judged and chosen without any auth server. Small helpers
 * build tokens whose payload can be well formed or broken on purpose, and tables pair each input
 * with the expected result. The later tests write token.json and .env into a scratch data
 * directory and then ask for a user token, which shows the order of preference: a usable
 * environment token, then a valid stored token. The address given for the auth server has nothing
 * to answer on it, so a choice that wrongly tried an exchange would fail.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "daemon/credentials.hpp"
#include "daemon/daemon_fixtures.hpp"

namespace {

namespace auth = kel_ctrl::auth;
using daemon_test::TempDir;
using kel_ctrl::utils::fixed_data_dir;

// Base64 with the URL-safe alphabet and no padding, as JWTs use. Bits collect in acc and leave six
// at a time from the top: "{}" is 16 bits, giving 30, 55 and then 1101 padded to 110100, which is
// 52, so the result is "e30".
std::string b64url(std::string_view in) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    // Old bits fall off the top of acc as it shifts. That is harmless, because at most 13 bits are
    // still waiting to be written at any time.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) out += kAlpha[(acc >> (bits -= 6)) & 63];
  }
  if (bits > 0) out += kAlpha[(acc << (6 - bits)) & 63];
  return out;
}

// The payload must already be encoded, which lets a test pass in a malformed one. The signature is
// a dummy, since the expiry is read without checking it.
std::string jwt(const std::string& payload) { return b64url(R"({"alg":"HS256"})") + "." + payload + ".sig"; }

TEST(AuthJwt, UnverifiedExpiry) {
  constexpr std::uint64_t now = 1'700'000'000;
  struct Case {
    std::string token;
    std::optional<std::uint64_t> exp;
    bool valid;
  };
  // Doubled braces are fmt's way of writing literal ones. exp_in(61) carries an exp of 1700000061.
  const auto exp_in = [](std::uint64_t secs) { return jwt(b64url(fmt::format(R"({{"exp":{}}})", now + secs))); };
  // The first two rows pin the margin: 61 seconds left is valid, 60 is not. In the rows with no
  // expected expiry, a token whose expiry cannot be read counts as valid, even the last one, which
  // would be too old if its extra fourth part were ignored.
  for (const auto& c : std::vector<Case>{
           {exp_in(61), now + 61, true},
           {exp_in(60), now + 60, false},
           {jwt(b64url(R"({"exp":1})")), 1, false},
           {"opaque-token", std::nullopt, true},
           {jwt(b64url(R"({"sub":"u"})")), std::nullopt, true},
           {jwt(b64url(R"({"exp":1})") + "="), std::nullopt, true},  // padded payload
           {jwt(b64url(R"({"exp":1.5e9})")), std::nullopt, true},
           {jwt(b64url(R"({"exp":"1700000000"})")), std::nullopt, true},
           {jwt(b64url(R"({"exp":-5})")), std::nullopt, true},
           {jwt(b64url(R"([1])")), std::nullopt, true},
           {jwt("e31"), std::nullopt, true},  // "{}" with stray trailing bits
           {jwt("e3+"), std::nullopt, true},  // outside the URL-safe alphabet
           {exp_in(0) + ".x", std::nullopt, true},
       }) {
    EXPECT_EQ(auth::jwt_unverified_exp_seconds(c.token), c.exp) << c.token;
    EXPECT_EQ(auth::is_jwt_string_valid(c.token, now), c.valid) << c.token;
  }
}

TEST(AuthToken, ValidityMargin) {
  constexpr std::uint64_t now = 1'000;
  EXPECT_FALSE(auth::is_token_valid({"a", "r", now + 60, "u"}, now));
  EXPECT_TRUE(auth::is_token_valid({"a", "r", now + 61, "u"}, now));
  // Only 10 seconds are left, so the token is not valid. Adding the margin to now would wrap round
  // to 49 and make it look valid, so this row guards against that form of the comparison.
  EXPECT_FALSE(auth::is_token_valid({"a", "r", std::numeric_limits<std::uint64_t>::max(), "u"},
                                    std::numeric_limits<std::uint64_t>::max() - 10));
}

TEST(AuthToken, FileFormAndPermissions) {
  TempDir tmp;
  // This folder does not exist yet, so save_token has to create it, and with owner-only access, as
  // the mode check below requires.
  auto dir = tmp.path() / "data";
  auth::TokenData token{"acc", "ref", 1234, "https://auth.example"};
  ASSERT_TRUE(auth::save_token(fixed_data_dir(dir), token));
  EXPECT_EQ(daemon_test::slurp(dir / "token.json"),
            "{\n  \"access_token\": \"acc\",\n  \"refresh_token\": \"ref\",\n  \"expires_at\": 1234,\n"
            "  \"auth_server_url\": \"https://auth.example\"\n}");
  EXPECT_EQ(daemon_test::mode_of(dir / "token.json"), 0600u);
  EXPECT_EQ(daemon_test::mode_of(dir), 0700u);
  EXPECT_EQ(auth::load_stored_token(fixed_data_dir(dir)), token);

  struct Case {
    std::string text;
    bool readable;
  };
  // An unknown extra field is accepted, but a missing field, a repeated key, a negative time or a
  // time given as a string makes the whole record unreadable.
  for (const auto& c : std::vector<Case>{
           {R"({"access_token":"a","refresh_token":"r","expires_at":5,"auth_server_url":"u","x":1})", true},
           {R"({"access_token":"a","refresh_token":"r","expires_at":5})", false},
           {R"({"access_token":"a","access_token":"b","refresh_token":"r","expires_at":5,"auth_server_url":"u"})",
            false},
           {R"({"access_token":"a","refresh_token":"r","expires_at":-5,"auth_server_url":"u"})", false},
           {R"({"access_token":"a","refresh_token":"r","expires_at":"5","auth_server_url":"u"})", false},
           {"not json", false},
       }) {
    EXPECT_EQ(auth::parse_token(c.text).has_value(), c.readable) << c.text;
  }
}

TEST(AuthEnv, ApiKeyLines) {
  struct Case {
    std::string text;
    std::optional<auth::StoredApiKey> want;
  };
  // Names are case-sensitive, spaces around the name and value are dropped, and both layers of
  // quotes come off. The last of several keys wins. An empty key still counts as a key, while a
  // server URL alone yields nothing.
  for (const auto& c : std::vector<Case>{
           {"TOVU_API_KEY=k1\n", auth::StoredApiKey{"k1", std::nullopt}},
           {"  # TOVU_API_KEY=k1\nTOVU_API_KEY\ntovu_api_key=k2\n", std::nullopt},
           {"TOVU_API_KEY = 'a=b'\r\n", auth::StoredApiKey{"a=b", std::nullopt}},
           {"TOVU_API_KEY=\"'k'\"\nTOVU_AUTH_SERVER_URL=\"https://a\"", auth::StoredApiKey{"k", "https://a"}},
           {"TOVU_API_KEY=old\nTOVU_API_KEY=new\n", auth::StoredApiKey{"new", std::nullopt}},
           {"TOVU_API_KEY=\n", auth::StoredApiKey{"", std::nullopt}},
           {"TOVU_AUTH_SERVER_URL=https://a\n", std::nullopt},
           {"export TOVU_API_KEY=k\n", std::nullopt},
       }) {
    EXPECT_EQ(auth::parse_env_file(c.text), c.want) << c.text;
  }
  TempDir tmp;
  // These bytes are not valid UTF-8, and such a file is treated as holding no key.
  daemon_test::spit(tmp.path() / ".env", "TOVU_API_KEY=\xff\xfe\n");
  EXPECT_EQ(auth::load_stored_api_key(fixed_data_dir(tmp.path())), std::nullopt);
}

// Decisions that need no auth server: a valid stored token wins, no credentials fail.
TEST(AuthRefresh, WithoutExchange) {
  TempDir tmp;
  auto data = fixed_data_dir(tmp.path());
  const std::string unreachable = "http://127.0.0.1:1";
  auto none = daemon_test::run_sync(tovvmd::refresh_user_token(data, unreachable));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().joined(),
            "no cached user token at ~/.tovu/token.json and no API key in ~/.tovu/.env — run `tovvm login` first");
  auto start = daemon_test::run_sync(tovvmd::resolve_user_token(data, unreachable));
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message(), "resolving user JWT — run `tovvm login` first");

  daemon_test::spit(tmp.path() / ".env", "TOVU_API_KEY=k\n");
  // The .env key is there too, but an exchange would fail at the unreachable address. Getting
  // "stored" back shows the saved token was used first, although it names a different server.
  ASSERT_TRUE(auth::save_token(data, {"stored", "r", auth::now_secs() + 3600, "elsewhere"}));
  EXPECT_EQ(daemon_test::run_sync(tovvmd::refresh_user_token(data, unreachable)), "stored");

  // An opaque token has no readable expiry, so it counts as valid and beats the stored one.
  setenv("TOVU_ACCESS_TOKEN", "opaque-env-token", 1);
  EXPECT_EQ(daemon_test::run_sync(tovvmd::resolve_user_token(data, unreachable)), "opaque-env-token");
  setenv("TOVU_ACCESS_TOKEN", jwt(b64url(R"({"exp":1})")).c_str(), 1);  // expired: ignored
  EXPECT_EQ(daemon_test::run_sync(tovvmd::resolve_user_token(data, unreachable)), "stored");
  // The environment belongs to the whole process, so a leftover value would reach later tests.
  unsetenv("TOVU_ACCESS_TOKEN");
}

}  // namespace
