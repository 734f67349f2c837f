/*
 * Builds the headers that authenticate one S3 request. sign_request gathers the headers to sign,
 * writes the request in the fixed canonical text that S3 rebuilds on its side, hashes it, and
 * signs the hash with a key derived from the secret, the day, the region and the service. The
 * encoders and canonical_query must give the same bytes as the URL really sent, or the signatures
 * differ. Nothing here keeps state between calls.
 */
#include "storage/s3/sigv4.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace kel_ctrl::storage::s3 {
namespace {

std::string to_hex(const unsigned char* data, std::size_t len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (std::size_t i = 0; i < len; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 0xf]);
  }
  return out;
}

// Returns the raw digest bytes, not hex, so that a result can be the key of the next step in
// sign_request.
std::string hmac_sha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &len);
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// Header values are signed trimmed, with inner runs of blanks folded to one.
std::string canonical_value(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    // A blank is written only once a further character follows, which drops leading and trailing
    // runs: "  a \t b " gives "a b".
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

// With `keep_slash`, "a b/c" gives "a%20b/c"; without it, "a%20b%2Fc".
std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

std::string encode_key_path(std::string_view key) { return "/" + uri_encode(key, true); }

std::string canonical_query(const HeaderList& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [k, v] : query) encoded.emplace_back(uri_encode(k, false), uri_encode(v, false));
  // Sorting must follow encoding, since encoding changes the order: "{" comes after "z", but "%7B"
  // comes before it.
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [k, v] : encoded) {
    if (!out.empty()) out.push_back('&');
    out += k;
    // The '=' stays even when the value is empty.
    out.push_back('=');
    out += v;
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return to_hex(digest.data(), digest.size());
}

HeaderList sign_request(const SigningRequest& r, const Credentials& c) {
  const std::time_t t = std::chrono::system_clock::to_time_t(r.time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::array<char, 32> buf{};
  std::strftime(buf.data(), buf.size(), "%Y%m%dT%H%M%SZ", &tm);
  const std::string amz_date(buf.data());
  // The first eight characters, YYYYMMDD. Taking them from amz_date keeps the scope's day and the
  // signed time in step.
  const std::string date = amz_date.substr(0, 8);

  HeaderList headers{{"host", r.host}, {"x-amz-content-sha256", r.payload_sha256}, {"x-amz-date", amz_date}};
  if (c.session_token) headers.emplace_back("x-amz-security-token", *c.session_token);
  for (const auto& [k, v] : r.headers) headers.emplace_back(lower(k), v);
  // The names are already lower-case here, and the token has been added, so the sort covers all
  // that is signed.
  std::sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string canonical_headers, signed_headers;
  for (const auto& [k, v] : headers) {
    canonical_headers += fmt::format("{}:{}\n", k, canonical_value(v));
    if (!signed_headers.empty()) signed_headers.push_back(';');
    signed_headers += k;
  }
  // canonical_headers ends in a newline and the format adds another, which makes the empty line
  // required before the signed names.
  const std::string canonical_request = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", r.method, r.canonical_path,
                                                    canonical_query(r.query), canonical_headers, signed_headers,
                                                    r.payload_sha256);
  const std::string scope = fmt::format("{}/{}/s3/aws4_request", date, r.region);
  const std::string string_to_sign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz_date, scope, sha256_hex(canonical_request));
  // Each HMAC keys the next one, so the final key is valid just for this day, region and service.
  std::string key = hmac_sha256("AWS4" + c.secret_access_key, date);
  key = hmac_sha256(key, r.region);
  key = hmac_sha256(key, "s3");
  key = hmac_sha256(key, "aws4_request");
  const std::string sig = hmac_sha256(key, string_to_sign);
  const std::string signature = to_hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());

  // Added after signing, so it is not among the signed names.
  headers.emplace_back("authorization",
                       fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                   c.access_key_id, scope, signed_headers, signature));
  return headers;
}

}  // namespace kel_ctrl::storage::s3
