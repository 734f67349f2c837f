// Our SigV4 signatures against the independent aws4 signer, over the awkward parts of S3
// requests: keys with spaces, '+', "//", "." and non-ASCII bytes, query values with "/+=",
// session tokens, extra signed headers and empty bodies.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/s3/sigv4.hpp"
#include "utils/base64.hpp"
#include "support/s3_peer.hpp"

namespace kel_ctrl::test {
namespace {

using namespace storage::s3;

TEST(SigV4, EncodingRules) {
  // With false as the second argument a slash is encoded too, as a query value needs. Letters and
  // "~" stay as they are.
  EXPECT_EQ(uri_encode("a b+c/d=e~f", false), "a%20b%2Bc%2Fd%3De~f");
  // Key paths keep their slashes and gain a leading one. Neither "//" nor "/./" is collapsed,
  // because S3 treats them as part of the key.
  EXPECT_EQ(encode_key_path("sb-1//data/./x y"), "/sb-1//data/./x%20y");
  EXPECT_EQ(encode_key_path("caf\xc3\xa9"), "/caf%C3%A9");
  // Parameters are sorted by name before joining, so continuation-token moves from last to first.
  EXPECT_EQ(canonical_query({{"prefix", "a/b"}, {"list-type", "2"}, {"continuation-token", "x+y/z="}}),
            "continuation-token=x%2By%2Fz%3D&list-type=2&prefix=a%2Fb");
  EXPECT_EQ(sha256_hex(""), kEmptySha256);
}

TEST(SigV4, MatchesTheReferenceSigner) {
  struct Case {
    // An empty key stands for a request on the bucket itself, whose path has nothing after
    // "/bucket".
    std::string method, key;
    HeaderList query;
    std::string body;
    std::optional<std::string> token;
    HeaderList extra;
  };
  // The binary body is built with its length, 5, since a plain C string would end at its leading
  // NUL.
  const std::vector<Case> cases = {
      {"GET", "sb-1/data/plain.txt", {}, "", std::nullopt, {}},
      {"PUT", "sb-1/data/with space+plus.txt", {}, "hello", std::nullopt, {}},
      {"PUT", "sb-1//data/./double//slash", {}, "x", std::nullopt, {}},
      {"GET", "sb-1/data/caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.txt", {}, "", std::nullopt, {}},
      {"GET", "", {{"list-type", "2"}, {"prefix", "sb-1/data/"}, {"continuation-token", "1/a+b=c=="}}, "",
       std::nullopt, {}},
      {"DELETE", "k", {}, "", std::string("FwoGZXIvYXdzE/token+with=chars"), {}},
      {"PUT", "k", {}, std::string("\0bin\xff", 5), std::string("tok"), {{"content-type", "application/octet-stream"}}},
      {"HEAD", "", {}, "", std::nullopt, {}},
  };
  const Credentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::nullopt, std::nullopt};
  // A fixed instant, 2026-01-02 03:04:05 UTC, makes the signatures repeatable.
  const auto when = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + std::chrono::hours(3) +
                    std::chrono::minutes(4) + std::chrono::seconds(5);

  nlohmann::json requests = nlohmann::json::array();
  std::vector<std::string> ours;
  for (const auto& c : cases) {
    Credentials with_token = creds;
    with_token.session_token = c.token;
    const std::string path = "/bucket" + (c.key.empty() ? std::string() : encode_key_path(c.key));
    // The path goes in already encoded while the query goes in as raw pairs, and the body is
    // represented by its hash alone.
    SigningRequest r{c.method, "127.0.0.1:9000", path, c.query, c.extra, sha256_hex(c.body), "eu-west-1", when};
    auto headers = sign_request(r, with_token);
    nlohmann::json signed_headers = nlohmann::json::object();
    for (const auto& [k, v] : headers) {
      // Our authorization value is held back for the comparison. The remaining headers go to the
      // reference signer, which is also how it can learn the signing time, as the request object
      // has no field for it.
      if (k == "authorization") ours.push_back(v);
      else signed_headers[k] = v;
    }
    const std::string query = canonical_query(c.query);
    // The body travels as base64 because JSON text must be valid UTF-8 and one body contains the
    // byte 0xff.
    requests.push_back({{"method", c.method},
                        {"host", "127.0.0.1:9000"},
                        {"path", query.empty() ? path : path + "?" + query},
                        {"headers", signed_headers},
                        {"body_base64", utils::base64_encode(c.body)},
                        {"region", "eu-west-1"},
                        {"access_key", creds.access_key_id},
                        {"secret", creds.secret_access_key},
                        {"session_token", c.token ? nlohmann::json(*c.token) : nlohmann::json()}});
  }
  auto reference = S3Peer::reference_signatures(requests.dump());
  // This must stop the test on a short answer, because the loop below indexes reference by case
  // number.
  ASSERT_EQ(reference.size(), cases.size()) << "the aws4 reference signer did not run";
  // The whole authorization value is compared, so the credential scope and the list of signed
  // headers must agree as well as the signature.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(ours[i], reference[i]) << "case " << i << ": " << cases[i].key;
}

}  // namespace
}  // namespace kel_ctrl::test
