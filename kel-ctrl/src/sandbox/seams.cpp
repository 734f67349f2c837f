/*
 * Supplies the default behaviour behind the manager's service interfaces. Networking calls finish
 * at once with a debug line, so the caller carries on as if the step had succeeded. Container
 * calls are passed on to the Apple VF or Docker driver, and opening a bucket goes to the S3
 * module. The object operations return an error value that names the bucket, except the hashed
 * upload, which drops its hash and size and goes through the plain file upload.
 */
#include "sandbox/seams.hpp"

#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include "driver/apple_vf.hpp"
#include "driver/docker.hpp"
#include "proc/child.hpp"
#include "storage/s3/s3_storage.hpp"
#include "utils/unicode_text.hpp"

namespace kel_ctrl::sandbox {

boost::asio::awaitable<void> NetworkServices::ensure_localnet_dnat(SandboxManager&, driver::VmHandle&,
                                                                   std::string sandbox_id, std::vector<std::uint16_t>) {
  spdlog::debug("Localnet DNAT for sandbox {} skipped: sandbox networking is not available", sandbox_id);
  // No other coroutine keyword appears in this body; without this one the function would be an
  // ordinary one that returns no awaitable.
  co_return;
}

boost::asio::awaitable<void> NetworkServices::refresh_proxy_ports_after_restart(SandboxManager&,
                                                                                std::string sandbox_id) {
  spdlog::debug("Proxy refresh for sandbox {} skipped: sandbox networking is not available", sandbox_id);
  co_return;
}

boost::asio::awaitable<void> NetworkServices::sync_firecracker_siblings_etc_hosts(SandboxManager&) {
  spdlog::debug("Sibling /etc/hosts sync skipped: sandbox networking is not available");
  co_return;
}

// The driver's Result is handed on unchanged, so a failed listing reaches the caller as an error
// and not as an empty set.
boost::asio::awaitable<Result<std::set<std::string>>> ContainerServices::apple_vf_running_ids() {
  co_return co_await driver::apple_vf::list_running_container_ids();
}

// The caller owns the returned handle and must be ready for null.
std::unique_ptr<driver::VmHandle> ContainerServices::apple_vf_reattach(const models::PersistedSandbox& record) {
  return driver::apple_vf::create_reattach_handle(record);
}

std::unique_ptr<driver::VmHandle> ContainerServices::docker_reattach(const models::PersistedSandbox& record) {
  return driver::docker::create_reattach_handle(record);
}

boost::asio::awaitable<Result<std::set<std::string>>> ContainerServices::docker_running_ids() {
  co_return co_await driver::docker::list_running_container_ids();
}

// At most one of the two tests matches, so `id` is moved at most once. Any other kind completes
// without doing anything.
boost::asio::awaitable<void> ContainerServices::remove_container(driver::BackendType kind, std::string id) {
  if (kind == driver::BackendType::AppleVf) co_await driver::apple_vf::remove_container_by_id(std::move(id));
  if (kind == driver::BackendType::Docker) co_await driver::docker::remove_container_by_id(std::move(id));
}

namespace {
// Asks the object itself for its bucket through the virtual call, so the text names the
// implementation's own bucket: "file upload" on bucket "b1" gives "file upload is not available in
// bucket b1".
AppError storage_unavailable(const ObjectStorage& s, std::string_view what) {
  return AppError::s3_error(fmt::format("{} is not available in bucket {}", what, s.bucket()));
}
}  // namespace

boost::asio::awaitable<Result<void>> ObjectStorage::sync_directory_from_s3(std::string, std::string,
                                                                           std::filesystem::path) {
  co_return std::unexpected(storage_unavailable(*this, "mount sync"));
}
boost::asio::awaitable<Result<void>> ObjectStorage::upload_file(std::string, std::string, std::string, std::string) {
  co_return std::unexpected(storage_unavailable(*this, "file upload"));
}
boost::asio::awaitable<Result<void>> ObjectStorage::delete_file(std::string, std::string, std::string) {
  co_return std::unexpected(storage_unavailable(*this, "file deletion"));
}
boost::asio::awaitable<Result<void>> ObjectStorage::upload_raw(std::string, std::string) {
  co_return std::unexpected(storage_unavailable(*this, "object upload"));
}
boost::asio::awaitable<Result<void>> ObjectStorage::upload_from_file(std::string, std::filesystem::path) {
  co_return std::unexpected(storage_unavailable(*this, "object upload"));
}
// The call is virtual: an implementation that overrides only upload_from_file serves hashed
// uploads too, and without that override this ends in the "object upload" error.
boost::asio::awaitable<Result<void>> ObjectStorage::upload_from_hashed_file(std::string key, std::filesystem::path file,
                                                                          std::string, std::uint64_t) {
  co_return co_await upload_from_file(std::move(key), std::move(file));
}
boost::asio::awaitable<Result<void>> ObjectStorage::download_to_file(std::string, std::filesystem::path) {
  co_return std::unexpected(storage_unavailable(*this, "object download"));
}
boost::asio::awaitable<Result<void>> ObjectStorage::download_and_extract_archive(std::string, std::filesystem::path) {
  co_return std::unexpected(storage_unavailable(*this, "archive download"));
}

// Nothing is cached here: each call goes to open_bucket again, and a null result is passed on for
// the caller to check.
boost::asio::awaitable<std::shared_ptr<ObjectStorage>> StorageServices::open(std::string bucket) {
  co_return co_await s3_storage::open_bucket(std::move(bucket));
}

}  // namespace kel_ctrl::sandbox
