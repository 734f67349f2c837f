/*
 * Builds a compact JWT: the header and claims are each dumped as JSON, base64url encoded and
 * joined by a dot, and that joined text is what the HMAC covers.
 */
#pragma once
// Mints HS256/HS512 tokens for tests with OpenSSL directly, independent of the validator.
#include <string>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace kel_ctrl::testing {

inline std::string b64url(const std::string& bytes) {
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte: 32 bytes need 4 * 11 = 44
  // characters in a buffer of 45, and dropping the padding leaves 43.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

inline std::string mint_jwt(const nlohmann::json& claims, const std::string& secret, const char* alg = "HS256") {
  std::string signing = b64url(nlohmann::json{{"alg", alg}, {"typ", "JWT"}}.dump()) + "." + b64url(claims.dump());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // Any alg but HS512 is signed with SHA-256.
  HMAC(std::string(alg) == "HS512" ? EVP_sha512() : EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signing.data()), signing.size(), md, &len);
  return signing + "." + b64url(std::string(reinterpret_cast<char*>(md), len));
}

}  // namespace kel_ctrl::testing
