/*
 * Runs tables of tokens and claims through HS256 validation, unverified claim reading, base64url
 * decoding and the choice of an identity. Tokens come whole from mint_jwt or are joined by hand
 * from b64url pieces, so one part can be broken while the others stay readable. Validation takes
 * the secret, the audience and the clock as arguments and answers with a reason text, which the
 * tables compare exactly. Claim reading checks neither signature nor expiry, so it gets its own
 * table of broken and expired tokens.
 */
#include <gtest/gtest.h>

#include "api/auth.hpp"
#include "api/jwt.hpp"
#include "jwt_mint.hpp"

using namespace kel_ctrl::api;
using kel_ctrl::testing::b64url;
using kel_ctrl::testing::mint_jwt;

TEST(Hs256Validator, AcceptsAndRefusesWithTheReportedReasons) {
  // Passed to the validator as its clock, so the expiry rows give the same result whenever the
  // test runs.
  const std::int64_t now = 1'700'000'000;
  const std::string secret = "s";
  struct Case {
    const char* name;
    std::string token;
    std::optional<std::string> audience;
    std::string want;  // empty: accepted
  };
  std::string valid = mint_jwt({{"exp", now + 600}, {"sub", "u"}}, secret);
  std::string tampered = valid;
  // The new last character differs from the old one whatever it was, so the signature part changes
  // while header and payload stay intact.
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  const Case cases[] = {
      {"valid", valid, std::nullopt, ""},
      {"30 s past exp is inside the leeway", mint_jwt({{"exp", now - 30}}, secret), std::nullopt, ""},
      {"61 s past exp", mint_jwt({{"exp", now - 61}}, secret), std::nullopt, "ExpiredSignature"},
      {"no exp", mint_jwt({{"sub", "u"}}, secret), std::nullopt, "Missing required claim: exp"},
      {"exp as text", mint_jwt({{"exp", "soon"}}, secret), std::nullopt, "Missing required claim: exp"},
      {"HS512", mint_jwt({{"exp", now + 600}}, secret, "HS512"), std::nullopt, "InvalidAlgorithm"},
      {"other secret", mint_jwt({{"exp", now + 600}}, "t"), std::nullopt, "InvalidSignature"},
      {"tampered signature", tampered, std::nullopt, "InvalidSignature"},
      {"two parts", "abc.def", std::nullopt, "InvalidToken"},
      {"one part", "abc", std::nullopt, "InvalidToken"},
      {"header not base64", "a*b." + b64url("{}") + ".x", std::nullopt, "Base64 error: Invalid symbol 42, offset 1."},
      {"padded header", b64url("{\"alg\":\"HS256\"}") + "=." + b64url("{}") + ".x", std::nullopt, "Base64 error: Invalid padding"},
      {"other audience", mint_jwt({{"exp", now + 600}, {"aud", "b"}}, secret), "a", "InvalidAudience"},
      {"audience in array", mint_jwt({{"exp", now + 600}, {"aud", {"b", "a"}}}, secret), "a", ""},
      {"no aud claim", mint_jwt({{"exp", now + 600}}, secret), "a", ""},
      {"aud ignored without setting", mint_jwt({{"exp", now + 600}, {"aud", "b"}}, secret), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without an audience the aud claim is not compared. The view points into c.audience, which
    // outlives the call.
    auto got = validate_hs256(c.token, {.secret = secret,
                                        .audience = c.audience ? std::optional<std::string_view>(*c.audience) : std::nullopt,
                                        .now = now});
    // Success maps to the empty string, so one comparison covers both acceptance and the exact
    // reason.
    EXPECT_EQ(got ? std::string() : got.error(), c.want);
  }
}

TEST(DecodeJwtClaim, ReadsStringClaimsWithoutVerifying) {
  auto bearer = [](std::string token) { return HeaderList{{"Authorization", "Bearer " + std::move(token)}}; };
  std::string expired_wrong_sig =
      mint_jwt({{"exp", 1}, {"accountId", "acc-1"}, {"userId", "user-1"}, {"sub", "sub-1"}, {"n", 5}}, "other");
  std::string payload = b64url(R"({"accountId":"a"})");
  struct Case {
    HeaderList headers;
    const char* claim;
    std::optional<std::string> want;
  };
  // A number claim reads as absent, and so does a payload that is an array. The token needs
  // exactly three parts, and the scheme must be spelled "Bearer".
  const Case cases[] = {
      {bearer(expired_wrong_sig), "accountId", "acc-1"},
      {bearer(expired_wrong_sig), "userId", "user-1"},
      {bearer(expired_wrong_sig), "sub", "sub-1"},
      {bearer(expired_wrong_sig), "n", std::nullopt},
      {bearer(expired_wrong_sig), "missing", std::nullopt},
      {bearer("a.b"), "accountId", std::nullopt},
      {bearer("x." + payload + "=.y"), "accountId", std::nullopt},
      {bearer("x." + payload + ".y"), "accountId", "a"},
      {bearer("x." + payload + ".y.z"), "accountId", std::nullopt},
      {bearer("x." + b64url("[1]") + ".y"), "accountId", std::nullopt},
      {{{"Authorization", "bearer x." + payload + ".y"}}, "accountId", std::nullopt},
      {{}, "accountId", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_jwt_claim(c.headers, c.claim), c.want) << c.claim;
}

TEST(Base64Url, RefusesPaddingForeignCharactersAndTrailingBits) {
  EXPECT_EQ(base64url_decode("aGk"), "hi");
  // The characters stand for 62, 63 and 60, or 111110 111111 111100: the bytes fb and ff, with two
  // zero bits left over.
  EXPECT_EQ(base64url_decode("-_8"), std::string("\xfb\xff", 2));
  // "aGl" differs from the good "aGk" only in its two leftover bits, 01 instead of 00; "a" holds
  // just 6 bits, less than one byte.
  for (const char* bad : {"aGk=", "aG+k", "aGl", "a"}) EXPECT_EQ(base64url_decode(bad), std::nullopt) << bad;
  for (std::string s : {"", "f", "fo", "foo", "\xff\x00\x10"}) EXPECT_EQ(base64url_decode(base64url_encode(s)), s);
}

TEST(IdentityFromClaims, TakesAccountAndUserElseSub) {
  auto id = identity_from_claims({{"accountId", "a"}, {"sub", "s"}});
  EXPECT_EQ(id.account_id, "a");
  EXPECT_EQ(id.user_id, "s");
  // An accountId that is not text counts as absent, and userId wins over sub when both are there.
  id = identity_from_claims({{"accountId", 7}, {"userId", "u"}, {"sub", "s"}});
  EXPECT_EQ(id.account_id, std::nullopt);
  EXPECT_EQ(id.user_id, "u");
}
