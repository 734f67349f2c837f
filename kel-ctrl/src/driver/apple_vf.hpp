#pragma once
// Sandboxes as containers of Apple's `container` tool: the back end, the handle, the listing and
// the image supply (a registry pull, or an image carried over from the local Docker store).
#include <atomic>
#include <chrono>
#include <cstdint>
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

// Time-outs and waits of the tool's calls; tests shorten them.
struct AppleVfTimings {
  std::chrono::milliseconds service_check_timeout{5000};
  std::chrono::milliseconds list_timeout{15000};
  std::chrono::milliseconds stop_timeout{30000};
  std::chrono::milliseconds xpc_retry_step{1500};  // attempt n waits n times this
  std::chrono::milliseconds transient_retry_wait{2000};
};

// The handle of a sandbox whose instance is a container of Apple's `container` tool.
class AppleVfHandle : public VmHandle {
 public:
  struct Fields {
    std::string container_name;  // the sandbox id
    std::string image;           // already resolved
    std::optional<std::uint32_t> cpus;
    std::optional<std::uint64_t> memory;  // bytes
    std::vector<models::MountConfig> mounts;
    std::vector<models::PortMapping> ports;
    std::optional<std::string> start_command;
    bool running = false;
    models::SandboxType sandbox_type = models::SandboxType::Shell;
  };

  AppleVfHandle(Fields fields, AppleVfTimings timings);

  Task<void> start() override;
  Task<void> stop() override;
  // Stops and removes the container when this handle ran, started or reattached it.
  Task<void> destroy() override;
  Task<models::ExecuteCommandResponse> execute(std::string command) override;
  Task<models::ExecuteCommandResponse> execute_with_env(std::string command, EnvList env) override;
  Task<void> run_interactive_shell(std::optional<std::string> working_dir) override;
  boost::asio::awaitable<VmMetrics> get_metrics() override;

  // `container start` of the sandbox's container, which already exists (start and restart use
  // this instead of VmHandle::start).
  virtual Task<void> start_existing_container();
  // Creates and starts the container from the handle's fields (`container run`).
  Task<void> run_container();
  Task<void> stop_container();
  // The host-gateway line in the container's /etc/hosts; never fails.
  boost::asio::awaitable<void> inject_host_gateway_entry();
  Task<void> ensure_container_available();
  Task<void> ensure_container_service_running();
  Task<void> pull_image();
  boost::asio::awaitable<bool> container_image_exists();
  Task<void> pull_image_via_docker_fallback();

  // The argument list of `container run` (without the program).
  std::vector<std::string> run_arguments() const;
  // The image the container runs.
  virtual const std::string& image() const { return fields_.image; }
  const Fields& fields() const { return fields_; }
  // Adds a mount; a running container is stopped, removed (a name is run only once) and run
  // again with it.
  virtual Task<void> add_mount(models::MountConfig mount);

 protected:
  // For stand-ins in tests that override the operations they use.
  AppleVfHandle() = default;

 private:
  // fields_.running, read by execute beside a stop or a start.
  std::atomic_ref<bool> running() { return std::atomic_ref<bool>(fields_.running); }

  Fields fields_;
  AppleVfTimings timings_;
  bool owns_container_ = false;  // ran, started or reattached it
  proc::ChildSet commands_;  // the exec clients of execute, which stop ends
};

class AppleVfBackend final : public VmBackend {
 public:
  AppleVfBackend() = default;
  explicit AppleVfBackend(AppleVfTimings timings) : timings_(timings) {}
  Task<std::unique_ptr<VmHandle>> create_sandbox(const CreateParams& params) const override;
  bool supports_sandbox_type(models::SandboxType) const override { return true; }
  BackendType backend_type() const override { return BackendType::AppleVf; }

  // The registry's settings for this back end; none is read.
  std::map<std::string, std::string> config;

 private:
  AppleVfTimings timings_{};
};

namespace apple_vf {

// "ubuntu:24.04" for a blank name or a "rerovozazuzi/" image, else the name unchanged.
std::string resolve_image(std::string_view image);
// Whole gibibytes as "<n>g", else mebibytes, kibibytes (rounded up) or bytes.
std::string format_memory_for_container(std::uint64_t bytes);
bool is_retryable_xpc_create_endpoint_timeout(std::string_view stderr_text);
// The Docker fallback's archive file name: "tovu-image-<hex>.tar" of the image's SipHash-1-3.
std::string fallback_archive_name(std::string_view image);
// SipHash-1-3 with an all-zero key.
std::uint64_t siphash13_zero_key(std::string_view bytes);

// The set of identifiers and names `container list [--all]` shows, from its output.
std::set<std::string> parse_container_list(std::string_view out);
Task<std::set<std::string>> list_container_ids_inner(bool all, std::chrono::milliseconds timeout);
Task<std::set<std::string>> list_running_container_ids();

// `container stop <id>` from the search path. A non-zero exit is only logged; a failure to run
// it, or no end within `timeout` (the child is then killed and reaped), is InternalError.
Task<void> stop_container_by_id(std::string container_id,
                                std::chrono::milliseconds timeout = std::chrono::seconds(30));
// `container delete --force <id>` for a sandbox deleted without a live handle; logged only.
boost::asio::awaitable<void> remove_container_by_id(std::string container_id);

// A running handle over the container of a persisted record; null when the record's id, image or
// mounts could not be passed to the tool.
std::unique_ptr<VmHandle> create_reattach_handle(const models::PersistedSandbox& record);

}  // namespace apple_vf
}  // namespace kel_ctrl::driver
