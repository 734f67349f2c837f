#pragma once
// Services of later subsystems that the manager calls: networking (DNAT, proxy forwards, sibling
// hosts), container reattachment and object storage. The defaults here log and do nothing; the
// subsystem that provides a service replaces its default in ManagerOptions.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "driver/driver.hpp"
#include "models/records.hpp"
#include "models/sandbox.hpp"
#include "result.hpp"

namespace kel_ctrl::sandbox {

class SandboxManager;

class NetworkServices {
 public:
  virtual ~NetworkServices() = default;
  // DNAT of the guest's open ports to its loopback; never fails.
  virtual boost::asio::awaitable<void> ensure_localnet_dnat(SandboxManager& manager, driver::VmHandle& handle,
                                                            std::string sandbox_id, std::vector<std::uint16_t> ports);
  // Host ports and SSH forwards of the sandbox's proxies after a rebuild; never fails. Runs after
  // the new handle is in the manager's map.
  virtual boost::asio::awaitable<void> refresh_proxy_ports_after_restart(SandboxManager& manager,
                                                                         std::string sandbox_id);
  // The sibling sandboxes' /etc/hosts entries; never fails.
  virtual boost::asio::awaitable<void> sync_firecracker_siblings_etc_hosts(SandboxManager& manager);
};

class ContainerServices {
 public:
  virtual ~ContainerServices() = default;
  // Identifiers and names of the running Apple containers.
  virtual boost::asio::awaitable<Result<std::set<std::string>>> apple_vf_running_ids();
  // A handle over the existing container of a record; null when reattachment is not available.
  virtual std::unique_ptr<driver::VmHandle> apple_vf_reattach(const models::PersistedSandbox& record);
  virtual std::unique_ptr<driver::VmHandle> docker_reattach(const models::PersistedSandbox& record);
  // `docker ps` without -a: IDs and names of running containers.
  virtual boost::asio::awaitable<Result<std::set<std::string>>> docker_running_ids();
  // Removes the container of a sandbox deleted without a live handle (Apple or Docker kinds);
  // logs its own failures.
  virtual boost::asio::awaitable<void> remove_container(driver::BackendType kind, std::string id);
};

// One object-store bucket: what the manager, the queue and the routes ask of object storage.
// Operations that an implementation does not provide fail with S3Error.
class ObjectStorage {
 public:
  virtual ~ObjectStorage() = default;
  virtual const std::string& bucket() const = 0;
  // Fetches every object under the mount's prefix into `local_dir`.
  virtual boost::asio::awaitable<Result<void>> sync_directory_from_s3(std::string sandbox_id, std::string mount_path,
                                                                      std::filesystem::path local_dir);
  // Mirrors one mount file into the bucket, and removes it again.
  virtual boost::asio::awaitable<Result<void>> upload_file(std::string sandbox_id, std::string mount_path,
                                                           std::string file_path, std::string content);
  virtual boost::asio::awaitable<Result<void>> delete_file(std::string sandbox_id, std::string mount_path,
                                                           std::string file_path);
  // Puts a buffer, or a file streamed from disk, under `key`.
  virtual boost::asio::awaitable<Result<void>> upload_raw(std::string key, std::string data);
  virtual boost::asio::awaitable<Result<void>> upload_from_file(std::string key, std::filesystem::path file);
  // The same for a file whose SHA-256 (hex) and size were counted while it was written; the
  // default ignores them.
  virtual boost::asio::awaitable<Result<void>> upload_from_hashed_file(std::string key, std::filesystem::path file,
                                                                       std::string sha256_hex, std::uint64_t size);
  // The object streamed to a temporary file beside `path`, then renamed over it.
  virtual boost::asio::awaitable<Result<void>> download_to_file(std::string key, std::filesystem::path path);
  // The object unpacked as a tar.gz into `dest`, every entry inside it.
  virtual boost::asio::awaitable<Result<void>> download_and_extract_archive(std::string key,
                                                                            std::filesystem::path dest);
};

class StorageServices {
 public:
  virtual ~StorageServices() = default;
  // The client of `bucket` (region, endpoint and credentials from the environment), its access
  // probed once; null when object storage is not available.
  virtual boost::asio::awaitable<std::shared_ptr<ObjectStorage>> open(std::string bucket);
};

struct Seams {
  std::shared_ptr<NetworkServices> network = std::make_shared<NetworkServices>();
  std::shared_ptr<ContainerServices> containers = std::make_shared<ContainerServices>();
  std::shared_ptr<StorageServices> storage = std::make_shared<StorageServices>();
};

}  // namespace kel_ctrl::sandbox
