/*
 * Carries out S3 operations as signed, blocking HTTP requests. Each public method describes its
 * request in a Call and hands it to `perform`, which works out the address and payload hash once,
 * then for each attempt fetches credentials, signs and sends. Failures to send and server-side
 * errors are repeated after a growing pause on the calling thread; others are returned at once.
 * The state of a request lives in its Call, not in the client, and listing also parses the
 * returned text into a page.
 */
#include "storage/s3/client.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>
#include <thread>

#include <fmt/format.h>

#include "http/client.hpp"
#include "storage/s3/sigv4.hpp"
#include "utils/debug_quote.hpp"

namespace kel_ctrl::storage::s3 {
namespace {

using utils::debug_quoted;

// The URL and the signature are both built from these parts, so what is signed is what is sent.
struct Target {
  std::string scheme;
  std::string authority;  // host[:port], as the Host header carries it
  std::string path;       // canonical path, encoded
};

S3ClientError error(S3ClientError::Kind kind, std::string message) { return S3ClientError{kind, std::move(message)}; }

std::expected<Target, S3ClientError> target_of(const ClientConfig& config, const std::string& bucket,
                                               const std::optional<std::string>& key) {
  if (bucket.empty()) return std::unexpected(error(S3ClientError::Kind::Construction, "the bucket name is empty"));
  Target t;
  const std::string key_path = key ? encode_key_path(*key) : std::string();
  if (!config.endpoint) {
    t.scheme = "https";
    t.authority = fmt::format("{}.s3.{}.amazonaws.com", bucket, config.region);
    t.path = key ? key_path : "/";
    return t;
  }
  std::string_view ep = *config.endpoint;
  auto sep = ep.find("://");
  if (sep == std::string_view::npos)
    return std::unexpected(error(S3ClientError::Kind::Construction, "the endpoint URL has no scheme"));
  t.scheme = std::string(ep.substr(0, sep));
  ep.remove_prefix(sep + 3);
  auto slash = ep.find('/');
  // With no slash after the host, `slash` is npos and substr takes all that is left.
  t.authority = std::string(ep.substr(0, slash));
  std::string base = slash == std::string_view::npos ? std::string() : std::string(ep.substr(slash));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (t.authority.empty() || t.authority.find_first_of("@?#") != std::string::npos)
    return std::unexpected(error(S3ClientError::Kind::Construction, "the endpoint URL has no plain host"));
  // A default port is not part of the host the service signs.
  if ((t.scheme == "http" && t.authority.ends_with(":80")) || (t.scheme == "https" && t.authority.ends_with(":443")))
    t.authority.erase(t.authority.rfind(':'));
  // No separator is added before `key_path`: it has to bring its own leading slash, and is empty
  // for requests on the bucket itself.
  t.path = base + "/" + uri_encode(bucket, false) + key_path;
  return t;
}

// Gives an error a code when the answer holds no readable error document, as with HEAD, whose
// answers have no body. Unlisted statuses keep their number: 418 becomes "Http418".
std::string code_for_status(unsigned status) {
  switch (status) {
    case 301: return "PermanentRedirect";
    case 400: return "BadRequest";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 503: return "SlowDown";
    default: return fmt::format("Http{}", status);
  }
}

// A 500 is worth another attempt, a 404 is not, and "SlowDown" is whatever its status.
// Construction, credential and body errors are final.
bool retryable(const S3ClientError& e) {
  if (e.kind == S3ClientError::Kind::Dispatch) return true;
  return e.kind == S3ClientError::Kind::Service && (e.status >= 500 || e.code == "SlowDown");
}

// The file's SHA-256 and size, read in pieces.
std::expected<std::pair<std::string, std::uint64_t>, std::string> hash_file(const std::filesystem::path& file) {
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(file.c_str(), "rb"), std::fclose);
  if (!f) return std::unexpected(fmt::format("cannot open {}: {}", file.string(), std::strerror(errno)));
  std::vector<char> buf(1 << 16);
  std::uint64_t size = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  for (;;) {
    std::size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
    if (n > 0) {
      EVP_DigestUpdate(md.get(), buf.data(), n);
      size += n;
    }
    // A short read means end of file or an error, and ferror tells which. A file of exactly 65536
    // bytes takes a second read, which returns 0.
    if (n < buf.size()) {
      if (std::ferror(f.get())) return std::unexpected(fmt::format("cannot read {}", file.string()));
      break;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    // High half first, in lower case as the signature scheme expects: byte 0xa7 becomes "a7", and
    // the 32 bytes give 64 characters.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return std::pair{hex, size};
}

}  // namespace

// Only service errors print a status, code and request id; the other kinds have just a message.
std::string S3ClientError::debug() const {
  switch (kind) {
    case Kind::Service:
      return fmt::format("S3ServiceError {{ status: {}, code: {}, message: {}, request_id: {} }}", status,
                         debug_quoted(code), debug_quoted(message), debug_quoted(request_id));
    case Kind::Construction: return fmt::format("ConstructionFailure {{ message: {} }}", debug_quoted(message));
    case Kind::Credentials: return fmt::format("CredentialsError {{ message: {} }}", debug_quoted(message));
    case Kind::Dispatch: return fmt::format("DispatchFailure {{ message: {} }}", debug_quoted(message));
    case Kind::Body: return fmt::format("ResponseBodyError {{ message: {} }}", debug_quoted(message));
  }
  return message;
}

// One operation's request and its running state. It lives on the public method's stack, which
// outlasts the blocking `perform` and so keeps the borrowed pointers valid.
struct S3Client::Call {
  std::string method;
  std::string bucket;
  std::optional<std::string> key;
  HeaderList query;
  std::string body;
  std::optional<std::filesystem::path> upload;  // streamed body from this file
  std::optional<FileDigest> upload_digest;       // known already: the file is not read twice
  // Borrowed from the caller; null means the body is returned as a string.
  const ChunkSink* sink = nullptr;
  bool large = false;  // a body of any size: a stall time-out instead of a total one
  // Bytes handed to the sink. Also tells `perform` that delivery has begun, after which a broken
  // transfer is not started over.
  std::uint64_t received = 0;
};

S3Client::S3Client(ClientConfig config, std::shared_ptr<CredentialsProvider> credentials)
    : config_(std::move(config)), credentials_(std::move(credentials)) {}

// Returns the body of a successful answer. Whatever stays equal between attempts is prepared
// before the loop; credentials, time, signature and open file are renewed inside it.
S3Result<std::string> S3Client::perform(Call& call) const {
  auto target = target_of(config_, call.bucket, call.key);
  if (!target) return std::unexpected(std::move(target).error());
  // Requests without a body are signed with the hash of the empty string; an upload replaces this
  // value below.
  std::string payload_hash = sha256_hex(call.body);
  std::uint64_t upload_size = 0;
  // The given digest is used without reading the file, so it must match the file's present bytes:
  // the hash is signed and the size is announced as the body length.
  if (call.upload && call.upload_digest) {
    payload_hash = call.upload_digest->sha256_hex;
    upload_size = call.upload_digest->size;
  } else if (call.upload) {
    auto hashed = hash_file(*call.upload);
    if (!hashed) return std::unexpected(error(S3ClientError::Kind::Construction, std::move(hashed).error()));
    payload_hash = hashed->first;
    upload_size = hashed->second;
  }
  // The URL carries the query in its canonical form, because the signature covers that form and a
  // different spelling would not match.
  const std::string query = canonical_query(call.query);
  const std::string url =
      fmt::format("{}://{}{}{}{}", target->scheme, target->authority, target->path, query.empty() ? "" : "?", query);

  // The loop runs at least once, even with `max_attempts` at 0 or below, so this text is replaced
  // before it could be returned.
  S3ClientError last = error(S3ClientError::Kind::Dispatch, "no attempt was made");
  auto backoff = config_.retry_backoff;
  for (int attempt = 1; attempt <= std::max(1, config_.max_attempts); ++attempt) {
    // The first attempt starts at once. With a backoff of 100 ms and three attempts, the pauses
    // are 100 and 200 ms.
    if (attempt > 1) {
      std::this_thread::sleep_for(backoff);
      backoff *= 2;
    }
    // Asked for on each attempt, so credentials renewed during a pause are picked up. A failure
    // here ends the call without a retry.
    auto creds = credentials_->get();
    if (!creds) return std::unexpected(error(S3ClientError::Kind::Credentials, std::move(creds).error()));

    // Signed anew with the current time: a signature holds only for a limited period, and pauses
    // and slow attempts use it up.
    SigningRequest signing{call.method, target->authority, target->path, call.query, {}, payload_hash,
                           config_.region, config_.clock()};
    http::Request req;
    req.method = call.method;
    req.url = url;
    // A key such as "a/../b" is a name of its own. Shortening its path would address another
    // object and break the signature.
    req.path_as_is = true;
    req.no_proxy = false;
    req.connect_timeout = config_.connect_timeout;
    req.total_timeout = config_.request_timeout;
    for (auto& [k, v] : sign_request(signing, *creds)) req.headers.emplace_back(std::move(k), std::move(v));
    // Copied, not moved, since a later attempt sends it again.
    req.body = call.body;

    // Opened afresh for each attempt so a retry starts at the first byte. Declared outside the
    // `if` because the body source keeps the raw pointer until the send returns.
    std::unique_ptr<FILE, decltype(&std::fclose)> file(nullptr, std::fclose);
    if (call.upload) {
      file.reset(std::fopen(call.upload->c_str(), "rb"));
      if (!file) {
        return std::unexpected(error(S3ClientError::Kind::Construction,
                                     fmt::format("cannot open {}: {}", call.upload->string(), std::strerror(errno))));
      }
      req.body_size = upload_size;
      req.body_source = [f = file.get()](char* buf, std::size_t cap) -> std::expected<std::size_t, std::string> {
        std::size_t n = std::fread(buf, 1, cap, f);
        // Zero bytes count as the end of the body unless the stream reports an error.
        if (n == 0 && std::ferror(f)) return std::unexpected(std::string("the upload file could not be read"));
        return n;
      };
      req.stall_timeout = config_.stall_timeout;
    }
    if (call.large) {
      req.stall_timeout = config_.stall_timeout;
      // The whole object is gathered in memory here, so the limit on the answer's size is lifted.
      req.max_response_bytes = std::numeric_limits<std::size_t>::max();
    }
    if (call.sink) {
      req.stall_timeout = config_.stall_timeout;
      req.body_sink = [&call](std::string_view chunk, std::optional<std::uint64_t>) -> std::expected<void, std::string> {
        call.received += chunk.size();
        return (*call.sink)(chunk);
      };
    }

    auto resp = http::send_blocking(req);
    if (!resp) {
      // A success status on a failed request means the answer had begun and broke off later.
      const bool head_seen = resp.error().status >= 200 && resp.error().status < 300;
      // None of these is repeated. After 10 MB have gone to the sink, a second attempt would
      // deliver the same bytes again from the start.
      if (resp.error().by_caller || head_seen || call.received > 0)
        return std::unexpected(error(S3ClientError::Kind::Body, resp.error().message));
      last = error(S3ClientError::Kind::Dispatch, resp.error().message);
    } else if (!resp->success()) {
      // Filled from the status first, then overwritten by the error document if the body parses as
      // one. Without a document, the request id comes from the header.
      last = S3ClientError{S3ClientError::Kind::Service, "", resp->status, code_for_status(resp->status), ""};
      if (auto doc = parse_error_document(resp->body)) {
        last.code = doc->code;
        last.message = doc->message;
        last.request_id = doc->request_id;
      } else if (auto* id = resp->header("x-amz-request-id")) {
        last.request_id = *id;
      }
    } else {
      return std::move(resp->body);
    }
    if (!retryable(last)) break;
  }
  return std::unexpected(std::move(last));
}

// A missing bucket shows up as code "NotFound", derived from the status.
S3Result<void> S3Client::head_bucket(const std::string& bucket) const {
  Call call{.method = "HEAD", .bucket = bucket};
  auto r = perform(call);
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

S3Result<std::string> S3Client::get_object(const std::string& bucket, const std::string& key) const {
  Call call{.method = "GET", .bucket = bucket, .key = key, .large = true};
  return perform(call);
}

// Returns the number of bytes passed to `sink`. On an error the sink may already have received
// part of the object, which the caller has to discard.
S3Result<std::uint64_t> S3Client::get_object_to(const std::string& bucket, const std::string& key,
                                                const ChunkSink& sink) const {
  Call call{.method = "GET", .bucket = bucket, .key = key, .sink = &sink};
  auto r = perform(call);
  if (!r) return std::unexpected(std::move(r).error());
  return call.received;
}

S3Result<void> S3Client::put_object(const std::string& bucket, const std::string& key, std::string body) const {
  Call call{.method = "PUT", .bucket = bucket, .key = key, .body = std::move(body)};
  auto r = perform(call);
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

// Reads the file once for its hash and again for each attempt, so it must not change until the
// call returns.
S3Result<void> S3Client::put_object_from_file(const std::string& bucket, const std::string& key,
                                              const std::filesystem::path& file) const {
  Call call{.method = "PUT", .bucket = bucket, .key = key, .upload = file};
  auto r = perform(call);
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

S3Result<void> S3Client::put_object_from_file(const std::string& bucket, const std::string& key,
                                              const std::filesystem::path& file, const FileDigest& digest) const {
  Call call{.method = "PUT", .bucket = bucket, .key = key, .upload = file, .upload_digest = digest};
  auto r = perform(call);
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

S3Result<void> S3Client::delete_object(const std::string& bucket, const std::string& key) const {
  Call call{.method = "DELETE", .bucket = bucket, .key = key};
  auto r = perform(call);
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

// Fetches a single page. For the next one, the caller passes the token that came with the previous
// page.
S3Result<ListPage> S3Client::list_objects_v2(const std::string& bucket, const std::string& prefix,
                                             const std::optional<std::string>& continuation_token) const {
  Call call{.method = "GET", .bucket = bucket, .query = {{"list-type", "2"}, {"prefix", prefix}}};
  if (continuation_token) call.query.emplace_back("continuation-token", *continuation_token);
  auto r = perform(call);
  if (!r) return std::unexpected(std::move(r).error());
  auto page = parse_list_page(*r);
  // Parsed after `perform` has returned, so an unreadable listing is reported without another
  // attempt.
  if (!page) return std::unexpected(error(S3ClientError::Kind::Body, std::move(page).error()));
  return std::move(*page);
}

}  // namespace kel_ctrl::storage::s3
