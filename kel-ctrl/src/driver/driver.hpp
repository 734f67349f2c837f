#pragma once
// The two interfaces every back end implements: VmBackend (one per kind) and VmHandle
// (one per live sandbox), with the defaults that back ends inherit.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "driver/backend_type.hpp"
#include "driver/guest_command.hpp"
#include "models/enums.hpp"
#include "models/records.hpp"
#include "models/sandbox.hpp"
#include "proc/writer.hpp"
#include "result.hpp"

namespace kel_ctrl::driver {

template <class T>
using Task = boost::asio::awaitable<Result<T>>;

struct VmMetrics {
  std::optional<double> cpu_usage;
  std::optional<std::uint64_t> memory_usage;
  bool running = false;
};

// One line of a sandbox's /etc/hosts: host name, then IPv4 address.
struct HostEntry {
  std::string host;
  std::string ip;
  bool operator==(const HostEntry&) const = default;
};

// Where a sandbox is reached: the host as the guest sees it, then the guest itself.
struct VmAddresses {
  std::string host_gateway;
  std::string guest;
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

// The asynchronous byte sink that handles copy output into (lent for one operation).
using AsyncWriter = proc::AsyncWriter;

// What a back end needs to make a sandbox; back ends copy what they keep.
struct CreateParams {
  std::string id;
  models::SandboxType sandbox_type{};
  std::string image;
  std::optional<std::uint32_t> cpus;
  std::optional<std::uint64_t> memory;
  std::optional<std::string> start_command;
  std::vector<models::MountConfig> mounts;
  std::vector<models::PortMapping> port_mappings;
  std::optional<std::uint64_t> disk_size_gb;
  std::optional<models::CpuQuota> cpu_quota;  // quota, period
  // Passed to create_sandbox_with_net only; no back end of this platform reads them.
  NetworkPolicy network_policy{};
  std::optional<std::string> project_snapshot;
};

class VmHandle {
 public:
  virtual ~VmHandle() = default;

  virtual Task<void> start() = 0;
  virtual Task<void> stop() = 0;
  // Removes what the back end keeps for the sandbox; must work after a failed or missing start.
  virtual Task<void> destroy();
  virtual Task<models::ExecuteCommandResponse> execute(std::string command) = 0;
  virtual Task<models::ExecuteCommandResponse> execute_with_env(std::string command, EnvList env);
  virtual Task<std::int32_t> execute_streaming(std::string command, EnvList env, AsyncWriter& out,
                                               AsyncWriter& err);
  virtual Task<void> run_interactive_shell(std::optional<std::string> working_dir) = 0;
  // Cannot fail.
  virtual boost::asio::awaitable<VmMetrics> get_metrics() = 0;
  virtual std::optional<std::uint16_t> ssh_port() const { return std::nullopt; }
  virtual Task<std::optional<std::uint16_t>> vnc_port();
  virtual std::vector<models::PortMapping> port_mappings() const { return {}; }
  virtual std::optional<VmAddresses> vm_addresses() const { return std::nullopt; }
  virtual void set_hosts_entries(std::vector<HostEntry> entries) {}
  virtual Task<bool> sync_hosts_entries(std::vector<HostEntry> entries);
  virtual Task<void> checkpoint(std::string name, bool include_memory);
  virtual bool supports_memory_checkpoint() const { return false; }
  virtual Task<void> fork_to(std::string target_id);
  virtual bool supports_sync_package() const { return false; }
  virtual Task<void> package_for_sync(std::string destination);
  virtual Task<void> export_rootfs_tar(AsyncWriter& out, RootfsExportOpts opts);
};

// The handle as its concrete type, or null when it is another kind.
template <class T>
T* handle_as(VmHandle& handle) {
  return dynamic_cast<T*>(&handle);
}

class VmBackend {
 public:
  virtual ~VmBackend() = default;

  // Back ends are shared by many tasks at once: their operations change nothing.
  virtual Task<std::unique_ptr<VmHandle>> create_sandbox(const CreateParams& params) const = 0;
  virtual Task<std::unique_ptr<VmHandle>> create_sandbox_with_net(const CreateParams& params) const;
  virtual Task<std::unique_ptr<VmHandle>> restart_sandbox(const CreateParams& params) const;
  virtual bool supports_sandbox_type(models::SandboxType type) const = 0;
  virtual BackendType backend_type() const = 0;
  virtual std::optional<std::string> rootfs_primitive() const { return std::nullopt; }
  virtual bool supports_sync_restore() const { return false; }
  virtual Task<void> restore_from_sync(std::string source) const;
};

}  // namespace kel_ctrl::driver
