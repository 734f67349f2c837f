#pragma once
// The microsandbox back end: a sandbox is a Python or Node interpreter on a microsandbox
// server, and its commands are program code in that language.
#include <map>
#include <memory>
#include <string>

#include "driver/driver.hpp"
#include "driver/msb_client.hpp"

namespace kel_ctrl::driver {

class MsbHandle final : public VmHandle {
 public:
  explicit MsbHandle(std::shared_ptr<msb::Sandbox> sandbox) : sandbox_(std::move(sandbox)) {}

  // The server sandbox was started at create.
  Task<void> start() override { co_return ok(); }
  Task<void> stop() override;
  // Stops the server sandbox, so a removed sandbox does not keep running there.
  Task<void> destroy() override;
  Task<models::ExecuteCommandResponse> execute(std::string code) override;
  // Refused with variables: the interpreter would receive shell text as code.
  Task<models::ExecuteCommandResponse> execute_with_env(std::string code, EnvList env) override;
  Task<void> run_interactive_shell(std::optional<std::string> working_dir) override;
  boost::asio::awaitable<VmMetrics> get_metrics() override;

  msb::Language language() const { return sandbox_->language(); }

 private:
  std::shared_ptr<msb::Sandbox> sandbox_;
};

class MsbBackend final : public VmBackend {
 public:
  Task<std::unique_ptr<VmHandle>> create_sandbox(const CreateParams& params) const override;
  bool supports_sandbox_type(models::SandboxType t) const override { return t != models::SandboxType::Shell; }
  BackendType backend_type() const override { return BackendType::Msb; }

  // The back end's settings; it reads none of them.
  std::map<std::string, std::string> config;
};

}  // namespace kel_ctrl::driver
