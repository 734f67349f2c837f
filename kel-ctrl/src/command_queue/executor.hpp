#pragma once
// What the command queue needs of the sandbox manager, kept to the few operations the
// dispatcher's direct mode and the worker call. The manager implements it; tests use fakes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "command_queue/messages.hpp"
#include "driver/backend_type.hpp"
#include "models/enums.hpp"
#include "models/records.hpp"
#include "models/sandbox.hpp"
#include "models/views.hpp"
#include "result.hpp"

namespace boost::asio {
class thread_pool;
}

namespace kel_ctrl::command_queue {

// The arguments of the manager's create_with_id.
struct CreateParams {
  std::optional<std::string> id;  // none: the manager makes one
  std::string name;
  models::SandboxType sandbox_type = models::SandboxType::Shell;
  std::string image;
  std::optional<std::uint32_t> cpus;
  std::optional<std::uint64_t> memory;
  std::optional<models::CpuQuota> cpu_quota;
  std::optional<std::uint64_t> disk_size_gb;
  std::vector<models::MountConfig> mounts;
  std::uint64_t ttl_seconds = 3600;
  std::optional<std::string> slug;
  std::optional<std::string> start_command;
  std::optional<driver::BackendType> backend_type;
  std::vector<models::PortMapping> port_specs;
  std::optional<std::string> working_directory;
  models::EnvMap env_vars;
  std::vector<std::string> setup_hooks;
  driver::NetworkPolicy network_policy = driver::NetworkPolicy::Isolated;
  std::optional<std::string> project_snapshot;
  std::optional<std::string> shell_workdir;

  bool operator==(const CreateParams&) const = default;
};

class CommandExecutor {
 public:
  virtual ~CommandExecutor() = default;

  virtual boost::asio::awaitable<Result<models::SandboxInfo>> create_with_id(CreateParams params) = 0;
  // The usage start of a new sandbox: the caller and class are on its record when this ends
  // (the event itself goes out on its own task); never fails.
  virtual boost::asio::awaitable<void> record_sandbox_started(std::string id, CommandContext context,
                                                              std::optional<models::SizeClass> size_class) = 0;
  virtual boost::asio::awaitable<Result<void>> delete_sandbox(std::string id) = 0;

  // Public images fetched from object storage into the image cache; the cached file's path.
  virtual boost::asio::awaitable<Result<std::string>> download_s3_image(std::string key, std::string image) = 0;
  virtual boost::asio::awaitable<Result<std::string>> download_s3_libvirt_image(std::string key,
                                                                                std::string image,
                                                                                std::string format) = 0;
  // Unpacks the archive of `key` into `dest`: from the local archive store when the file is
  // there, else from object storage when configured, else the local store's error.
  virtual boost::asio::awaitable<Result<void>> extract_cloud_archive(std::string key,
                                                                     std::filesystem::path dest) = 0;
  // `phase` is the phase's written name ("warming_up", ...); done when this ends.
  virtual boost::asio::awaitable<void> set_provision_phase(std::string provision_id, std::string phase) = 0;
  virtual Result<std::filesystem::path> data_dir() = 0;
  // Where the operations' file-system work runs, off the I/O threads.
  virtual boost::asio::thread_pool& blocking_pool() = 0;
};

}  // namespace kel_ctrl::command_queue
