#pragma once
// Back ends whose machinery is not on this host yet (Apple VMs): registered like the others, but
// creating a sandbox on them fails clearly.
#include "driver/driver.hpp"

namespace kel_ctrl::driver {

class PendingBackend : public VmBackend {
 public:
  Task<std::unique_ptr<VmHandle>> create_sandbox(const CreateParams& params) const override;
  // The back end's own settings; nothing fills them.
  std::map<std::string, std::string> config;
};

class AppleVirtBackend final : public PendingBackend {
 public:
  bool supports_sandbox_type(models::SandboxType t) const override { return t == models::SandboxType::Shell; }
  BackendType backend_type() const override { return BackendType::AppleVirt; }
};

}  // namespace kel_ctrl::driver
