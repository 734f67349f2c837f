#pragma once
// Where S3 credentials come from, tried in this order: the environment, the shared credentials
// and config files, a container credentials endpoint, and the EC2 instance metadata service
// (IMDSv2) only when AWS_EC2_METADATA_SERVICE_ENDPOINT names it. Credentials that expire are
// fetched again five minutes before they do.
#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "storage/s3/sigv4.hpp"

namespace kel_ctrl::storage::s3 {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Each source: credentials, nothing (absent: try the next), or an error that ends the chain.
std::expected<std::optional<Credentials>, std::string> credentials_from_env();
std::expected<std::optional<Credentials>, std::string> credentials_from_shared_files();
std::expected<std::optional<Credentials>, std::string> credentials_from_container_endpoint();
std::expected<std::optional<Credentials>, std::string> credentials_from_instance_metadata();

// "2026-01-02T03:04:05Z" (fractions and offsets allowed) as a time.
std::optional<std::chrono::system_clock::time_point> parse_iso8601(std::string_view text);

class CredentialsProvider {
 public:
  explicit CredentialsProvider(Clock clock);
  // Blocking; safe from any thread.
  std::expected<Credentials, std::string> get();

 private:
  Clock clock_;
  std::mutex mutex_;
  std::optional<Credentials> cached_;
};

}  // namespace kel_ctrl::storage::s3
