#pragma once
// AWS Signature Version 4 for S3 requests, computed by us: the payload hash is always sent and
// signed, the query is sorted and RFC 3986-encoded, and the path is taken exactly as encoded.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kel_ctrl::storage::s3 {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
  // Absent: the credentials do not expire.
  std::optional<std::chrono::system_clock::time_point> expiration;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct SigningRequest {
  std::string method;
  std::string host;            // as the Host header carries it, with a non-default port
  std::string canonical_path;  // already encoded (see encode_key_path)
  HeaderList query;            // raw names and values; encoded and sorted when signed
  HeaderList headers;          // further headers to sign (lower-case names), e.g. content-type
  std::string payload_sha256;  // hex
  std::string region;
  std::chrono::system_clock::time_point time;
};

// RFC 3986 unreserved characters stay; every other byte becomes %XX (upper-case hex). '/'
// stays only when `keep_slash`.
std::string uri_encode(std::string_view text, bool keep_slash);
// "/" followed by the key encoded segment by segment: empty and "." segments stay as they are.
std::string encode_key_path(std::string_view key);
// name=value pairs, each encoded, sorted by encoded name then value, joined with '&'.
std::string canonical_query(const HeaderList& query);

std::string sha256_hex(std::string_view data);
// The hash of an empty payload.
inline constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The headers to send with the request: host, x-amz-content-sha256, x-amz-date,
// x-amz-security-token (with a session token), the request's own headers and authorization.
HeaderList sign_request(const SigningRequest& request, const Credentials& credentials);

}  // namespace kel_ctrl::storage::s3
