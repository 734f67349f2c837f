#pragma once
// Our S3 client: path-style requests against AWS_ENDPOINT_URL, virtual-hosted ones on AWS,
// signed with SigV4 over OpenSSL and sent through the http/ client. Calls block the calling
// thread; run them off the I/O threads.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "storage/s3/credentials.hpp"
#include "storage/s3/xml.hpp"

namespace kel_ctrl::storage::s3 {

struct ClientConfig {
  std::string region = "us-east-1";
  // Set: every request goes to this endpoint, path-style ("<endpoint>/<bucket>/<key>").
  std::optional<std::string> endpoint;
  Clock clock = [] { return std::chrono::system_clock::now(); };
  int max_attempts = 3;
  std::chrono::milliseconds retry_backoff{200};  // doubled after each failed attempt
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds request_timeout{30'000};  // small requests, whole exchange
  std::chrono::seconds stall_timeout{60};             // streamed bodies: no byte for this long
};

struct S3ClientError {
  enum class Kind {
    Construction,  // refused before anything was sent (an empty bucket, a bad endpoint)
    Credentials,   // no usable credentials
    Dispatch,      // no answer: connection refused, time-out
    Service,       // the service answered with an error status
    Body,          // the answer's body broke off or could not be read or stored
  } kind;
  std::string message;
  unsigned status = 0;
  std::string code;
  std::string request_id;

  // The structured description, e.g. S3ServiceError { status: 404, code: "NoSuchKey", ... }.
  std::string debug() const;
  // The message alone (the service's message, or the transport's).
  const std::string& text() const { return message; }
};

template <class T>
using S3Result = std::expected<T, S3ClientError>;

// Receives a streamed body chunk by chunk; an error stops the transfer.
using ChunkSink = std::function<std::expected<void, std::string>(std::string_view)>;

// The SHA-256 (hex) and size of a file, counted while it was written.
struct FileDigest {
  std::string sha256_hex;
  std::uint64_t size = 0;
};

class S3Client {
 public:
  S3Client(ClientConfig config, std::shared_ptr<CredentialsProvider> credentials);

  S3Result<void> head_bucket(const std::string& bucket) const;
  // The whole object in memory.
  S3Result<std::string> get_object(const std::string& bucket, const std::string& key) const;
  // The object's body handed to `sink` as it arrives; answers the byte count. A failure before
  // the body began is retried; once bytes have gone to the sink it is a Body error.
  S3Result<std::uint64_t> get_object_to(const std::string& bucket, const std::string& key, const ChunkSink& sink) const;
  S3Result<void> put_object(const std::string& bucket, const std::string& key, std::string body) const;
  // The file's bytes streamed as the body (hashed once beforehand for the signature).
  S3Result<void> put_object_from_file(const std::string& bucket, const std::string& key,
                                      const std::filesystem::path& file) const;
  // The same with the file's digest already known; the file must not change meanwhile.
  S3Result<void> put_object_from_file(const std::string& bucket, const std::string& key,
                                      const std::filesystem::path& file, const FileDigest& digest) const;
  S3Result<void> delete_object(const std::string& bucket, const std::string& key) const;
  S3Result<ListPage> list_objects_v2(const std::string& bucket, const std::string& prefix,
                                     const std::optional<std::string>& continuation_token) const;

  const ClientConfig& config() const { return config_; }

 private:
  struct Call;
  S3Result<std::string> perform(Call& call) const;

  ClientConfig config_;
  std::shared_ptr<CredentialsProvider> credentials_;
};

}  // namespace kel_ctrl::storage::s3
