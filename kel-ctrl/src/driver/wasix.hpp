#pragma once
// The WASIX back end: a sandbox is one long-running process of wasmer (or a host-runner
// program); each command runs as a new process of the sandbox's image, handed to its shell
// with `-lc`.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/driver.hpp"
#include "driver/wasm_runtime.hpp"

namespace kel_ctrl::driver {

class WasixHandle final : public wasm::WasmHandle {
 public:
  WasixHandle(std::string id, std::string image, std::string runtime, std::vector<models::MountConfig> mounts,
              std::optional<std::string> start_command);

  Task<void> start() override;
  Task<void> run_interactive_shell(std::optional<std::string> working_dir) override;

  // `runtime run <image> --net --volume h:s ...`, or `runtime --wasm <image>` for a host runner.
  proc::Command base_command() const;
  Task<models::ExecuteCommandResponse> run_shell_command(std::string command) override;

  bool wasmer_cli() const { return wasmer_cli_; }

 private:
  // Appends program arguments in the runtime's syntax.
  void append_program_args(proc::Command& cmd, std::vector<std::string> args) const;
  proc::Command shell_command(std::string script) const;

  bool wasmer_cli_ = true;
};

class WasixBackend final : public VmBackend {
 public:
  Task<std::unique_ptr<VmHandle>> create_sandbox(const CreateParams& params) const override;
  bool supports_sandbox_type(models::SandboxType) const override { return true; }
  BackendType backend_type() const override { return BackendType::Wasix; }

  std::string runtime_binary() const;
  Task<void> ensure_runtime_available() const;

  // The back end's settings: `runtime` and `image` are read when present.
  std::map<std::string, std::string> config;
};

}  // namespace kel_ctrl::driver
