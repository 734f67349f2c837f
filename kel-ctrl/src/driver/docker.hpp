#pragma once
// Sandboxes as Docker containers, driven only through the `docker` command-line tool.
#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "driver/driver.hpp"
#include "proc/child_set.hpp"
#include "models/records.hpp"
#include "models/sandbox.hpp"

namespace kel_ctrl::driver {

class DockerHandle final : public VmHandle {
 public:
  DockerHandle(std::string container_name, std::string image, std::vector<models::MountConfig> mounts,
               std::optional<std::string> start_command, bool running, models::SandboxType sandbox_type);

  Task<void> start() override;
  Task<void> stop() override;
  // Stops and removes the container when this handle ran, started or reattached it.
  Task<void> destroy() override;
  Task<models::ExecuteCommandResponse> execute(std::string command) override;
  Task<models::ExecuteCommandResponse> execute_with_env(std::string command, EnvList env) override;
  Task<void> run_interactive_shell(std::optional<std::string> working_dir) override;
  boost::asio::awaitable<VmMetrics> get_metrics() override;

  const std::string& image() const { return image_; }
  const std::string& container_name() const { return container_name_; }
  // `docker run` arguments (without the program).
  std::vector<std::string> run_arguments() const;

 private:
  Task<void> run_container();

  std::string container_name_;
  std::string image_;
  std::vector<models::MountConfig> mounts_;
  std::optional<std::string> start_command_;
  std::atomic<bool> running_{false};  // read by execute beside a stop
  models::SandboxType sandbox_type_;
  proc::ChildSet commands_;  // the exec clients of execute, which stop ends
  bool owns_container_ = false;
};

class DockerBackend final : public VmBackend {
 public:
  Task<std::unique_ptr<VmHandle>> create_sandbox(const CreateParams& params) const override;
  bool supports_sandbox_type(models::SandboxType) const override { return true; }
  BackendType backend_type() const override { return BackendType::Docker; }

  // The registry's settings for this back end; none is read.
  std::map<std::string, std::string> config;
};

namespace docker {

// Trimmed; blank and "rerovozazuzi/" images become "ubuntu:24.04".
std::string normalize_image(std::string_view image);
// The set `docker ps --format "{{.ID}} {{.Names}}"` printed: first and second field of each line.
std::set<std::string> parse_ps_output(std::string_view out);
Task<std::set<std::string>> list_container_ids_inner(bool all);
Task<std::set<std::string>> list_running_container_ids();
Task<std::set<std::string>> list_all_container_ids();
// A running handle over the container of a persisted record; null when its id, image or mounts
// could not be passed to the tool.
std::unique_ptr<VmHandle> create_reattach_handle(const models::PersistedSandbox& record);
// `docker rm -f <id>` for a sandbox deleted without a live handle; logged only.
boost::asio::awaitable<void> remove_container_by_id(std::string container_id);

}  // namespace docker
}  // namespace kel_ctrl::driver
