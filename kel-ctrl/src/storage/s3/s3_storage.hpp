#pragma once
// The daemon's object storage: one bucket behind our S3 client. Built once by `from_env`, never
// changed afterwards, shared by the sandbox manager and the hosted databases.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "result.hpp"
#include "sandbox/seams.hpp"
#include "storage/s3/client.hpp"

namespace kel_ctrl::s3_storage {

class S3Storage final : public sandbox::ObjectStorage {
 public:
  S3Storage(std::string bucket, std::shared_ptr<const storage::s3::S3Client> client);

  // The mount file's key: "<id>/<mount path>/<file path>", leading '/' of both paths removed.
  static std::string build_s3_key(std::string_view sandbox_id, std::string_view mount_path,
                                  std::string_view file_path);
  // The listing prefix of a mount: "<id>/<mount path without leading '/'>/".
  static std::string mount_prefix(std::string_view sandbox_id, std::string_view mount_path);

  const std::string& bucket() const override { return bucket_; }
  const storage::s3::S3Client& client() const { return *client_; }

  boost::asio::awaitable<Result<void>> upload_file(std::string sandbox_id, std::string mount_path,
                                                   std::string file_path, std::string content) override;
  boost::asio::awaitable<Result<void>> delete_file(std::string sandbox_id, std::string mount_path,
                                                   std::string file_path) override;
  boost::asio::awaitable<Result<std::vector<std::string>>> list_files(std::string sandbox_id, std::string mount_path);
  boost::asio::awaitable<Result<void>> sync_directory_from_s3(std::string sandbox_id, std::string mount_path,
                                                              std::filesystem::path local_dir) override;
  boost::asio::awaitable<Result<void>> download_and_extract_archive(std::string key,
                                                                    std::filesystem::path dest) override;
  boost::asio::awaitable<Result<void>> upload_raw(std::string key, std::string data) override;
  boost::asio::awaitable<Result<void>> upload_from_file(std::string key, std::filesystem::path file) override;
  boost::asio::awaitable<Result<void>> upload_from_hashed_file(std::string key, std::filesystem::path file,
                                                               std::string sha256_hex, std::uint64_t size) override;
  boost::asio::awaitable<Result<void>> download_to_file(std::string key, std::filesystem::path dest) override;

  // HeadBucket; logs the outcome (INFO on success, WARN otherwise) and never fails.
  boost::asio::awaitable<void> probe();

 private:
  std::string bucket_;
  std::shared_ptr<const storage::s3::S3Client> client_;
};

// The client of `bucket` with region, endpoint and credentials from the environment
// (AWS_REGION, default us-east-1; AWS_ENDPOINT_URL), probed once.
boost::asio::awaitable<std::shared_ptr<S3Storage>> open_bucket(std::string bucket);

// S3_ENABLED exactly "1" or "true" turns object storage on; then S3_BUCKET is required
// (S3ConfigError otherwise). Off: null. `services` opens the bucket.
boost::asio::awaitable<Result<std::shared_ptr<sandbox::ObjectStorage>>> from_env(sandbox::StorageServices& services);
boost::asio::awaitable<Result<std::shared_ptr<sandbox::ObjectStorage>>> from_env();

}  // namespace kel_ctrl::s3_storage
