// Which class serves each kind; kept apart from the registry so back ends can be added alone.
#include "driver/pending_backends.hpp"
#include "driver/registry.hpp"
#include "driver/sandbox_exec.hpp"

namespace kel_ctrl::driver {

std::unique_ptr<VmBackend> make_backend(BackendType kind) {
  switch (kind) {
    case BackendType::Docker: return std::make_unique<DockerBackend>();
    case BackendType::AppleVf: return std::make_unique<AppleVfBackend>();
    case BackendType::AppleVirt: return std::make_unique<AppleVirtBackend>();
    case BackendType::SandboxExec: return std::make_unique<SandboxExecBackend>();
    // Msb, Wasix, WasiP2 and SandboxExec join as their back ends land.
    default: return nullptr;
  }
}

}  // namespace kel_ctrl::driver
