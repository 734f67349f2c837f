#include "sandbox/seams.hpp"

#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include "proc/child.hpp"
#include "storage/s3/s3_storage.hpp"
#include "utils/unicode_text.hpp"

namespace kel_ctrl::sandbox {

boost::asio::awaitable<void> NetworkServices::ensure_localnet_dnat(SandboxManager&, driver::VmHandle&,
                                                                   std::string sandbox_id, std::vector<std::uint16_t>) {
  spdlog::debug("Localnet DNAT for sandbox {} skipped: sandbox networking is not available", sandbox_id);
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

boost::asio::awaitable<Result<std::set<std::string>>> ContainerServices::apple_vf_running_ids() {
  spdlog::debug("Apple container listing skipped: container reattachment is not available");
  co_return std::set<std::string>{};
}

std::unique_ptr<driver::VmHandle> ContainerServices::apple_vf_reattach(const models::PersistedSandbox& record) {
  spdlog::debug("Apple container {} not reattached: container reattachment is not available", record.id);
  return nullptr;
}

std::unique_ptr<driver::VmHandle> ContainerServices::docker_reattach(const models::PersistedSandbox& record) {
  spdlog::debug("Docker container {} not reattached: container reattachment is not available", record.id);
  return nullptr;
}

namespace {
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
boost::asio::awaitable<Result<void>> ObjectStorage::download_to_file(std::string, std::filesystem::path) {
  co_return std::unexpected(storage_unavailable(*this, "object download"));
}
boost::asio::awaitable<Result<void>> ObjectStorage::download_and_extract_archive(std::string, std::filesystem::path) {
  co_return std::unexpected(storage_unavailable(*this, "archive download"));
}

std::set<std::string> parse_docker_ps_output(std::string_view out) {
  std::set<std::string> ids;
  while (!out.empty()) {
    auto nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view{} : out.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    int taken = 0;
    while (taken < 2) {
      auto start = line.find_first_not_of(" \t\v\f\r");
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      auto end = line.find_first_of(" \t\v\f\r");
      ids.emplace(line.substr(0, end));
      ++taken;
      if (end == std::string_view::npos) break;
      line.remove_prefix(end);
    }
  }
  return ids;
}

boost::asio::awaitable<Result<std::set<std::string>>> ContainerServices::docker_running_ids() {
  proc::Command cmd{.program = "docker", .args = {"ps", "--format", "{{.ID}} {{.Names}}"}, .inherit_env = true};
  auto out = co_await proc::run(std::move(cmd));
  if (!out) {
    co_return std::unexpected(AppError::internal_error(
        fmt::format("docker ps failed: {}. Ensure docker is installed and running.", out.error().text())));
  }
  if (!out->status.success()) {
    co_return std::unexpected(AppError::internal_error(fmt::format("docker ps failed: {}", utils::utf8_lossy(out->err))));
  }
  co_return parse_docker_ps_output(utils::utf8_lossy(out->out));
}

boost::asio::awaitable<std::shared_ptr<ObjectStorage>> StorageServices::open(std::string bucket) {
  co_return co_await s3_storage::open_bucket(std::move(bucket));
}

}  // namespace kel_ctrl::sandbox
