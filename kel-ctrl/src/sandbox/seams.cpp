#include "sandbox/seams.hpp"

#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include "driver/apple_vf.hpp"
#include "driver/docker.hpp"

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
  co_return co_await driver::apple_vf::list_running_container_ids();
}

std::unique_ptr<driver::VmHandle> ContainerServices::apple_vf_reattach(const models::PersistedSandbox& record) {
  return driver::apple_vf::create_reattach_handle(record);
}

std::unique_ptr<driver::VmHandle> ContainerServices::docker_reattach(const models::PersistedSandbox& record) {
  return driver::docker::create_reattach_handle(record);
}

boost::asio::awaitable<Result<std::set<std::string>>> ContainerServices::docker_running_ids() {
  co_return co_await driver::docker::list_running_container_ids();
}

boost::asio::awaitable<void> ContainerServices::remove_container(driver::BackendType kind, std::string id) {
  if (kind == driver::BackendType::AppleVf) co_await driver::apple_vf::remove_container_by_id(std::move(id));
  if (kind == driver::BackendType::Docker) co_await driver::docker::remove_container_by_id(std::move(id));
}

boost::asio::awaitable<std::expected<void, std::string>> ObjectStorage::put_object(std::string key, std::string) {
  co_return std::unexpected(fmt::format("object upload of {} is not available in bucket {}", key, bucket()));
}

boost::asio::awaitable<std::shared_ptr<ObjectStorage>> StorageServices::open(std::string bucket) {
  spdlog::warn("S3 storage for bucket {} is not available in this build; continuing without it", bucket);
  co_return nullptr;
}

}  // namespace kel_ctrl::sandbox
