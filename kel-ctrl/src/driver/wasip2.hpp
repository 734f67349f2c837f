#pragma once
// The WASI preview 2 back end: a sandbox is one long-running process of a WebAssembly runtime
// (wasmtime unless configured, wasmer for static file servers); each command runs in a fresh
// instance of the shell module that sees the same mounted directories.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/driver.hpp"
#include "driver/wasm_runtime.hpp"

namespace kel_ctrl::driver {

class WasiP2Handle final : public wasm::WasmHandle {
 public:
  WasiP2Handle(std::string id, std::string image, std::string runtime, std::vector<models::MountConfig> mounts,
               std::optional<std::string> start_command)
      : WasmHandle(std::move(id), std::move(image), std::move(runtime), std::move(mounts), std::move(start_command)) {}

  Task<void> start() override;
  Task<void> run_interactive_shell(std::optional<std::string> working_dir) override;

  // Whether `image` is the shell module, which reads its commands on stdin.
  static bool expects_shell_stdin(std::string_view image);
  // `runtime run -S... --dir host::guest ... <image after the asset lookup>`.
  proc::Command base_command_for_image(std::string_view image) const;
  Task<models::ExecuteCommandResponse> run_shell_command(std::string command) override;

 private:
  // The sandbox's own image when it is the shell module, else the default shell module.
  std::string shell_image() const;
};

class WasiP2Backend final : public VmBackend {
 public:
  Task<std::unique_ptr<VmHandle>> create_sandbox(const CreateParams& params) const override;
  bool supports_sandbox_type(models::SandboxType) const override { return true; }
  BackendType backend_type() const override { return BackendType::WasiP2; }

  std::string runtime_binary() const;
  Task<void> ensure_runtime_available() const;
  // A bare file name found under <data dir>/assets or beside the executable becomes that path;
  // anything else is returned unchanged.
  static std::string resolve_image_path(std::string_view image);

  // The back end's settings: `runtime` and `image` are read when present.
  std::map<std::string, std::string> config;
};

}  // namespace kel_ctrl::driver
