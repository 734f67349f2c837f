// Which class serves each kind; kept apart from the registry so back ends can be added alone.
#include "driver/apple_vf.hpp"
#include "driver/apple_virt.hpp"
#include "driver/docker.hpp"
#include "driver/msb.hpp"
#include "driver/registry.hpp"
#include "driver/sandbox_exec.hpp"
#include "driver/wasip2.hpp"
#include "driver/wasix.hpp"

namespace kel_ctrl::driver {

std::unique_ptr<VmBackend> make_backend(BackendType kind) {
  switch (kind) {
    case BackendType::Msb: return std::make_unique<MsbBackend>();
    case BackendType::Wasix: return std::make_unique<WasixBackend>();
    case BackendType::WasiP2: return std::make_unique<WasiP2Backend>();
    case BackendType::Docker: return std::make_unique<DockerBackend>();
    case BackendType::AppleVf: return std::make_unique<AppleVfBackend>();
    case BackendType::AppleVirt: return std::make_unique<apple_virt::AppleVirtBackend>();
    case BackendType::SandboxExec: return std::make_unique<SandboxExecBackend>();
    // Libvirt, Firecracker and Kvm have no back end on this platform.
    default: return nullptr;
  }
}

}  // namespace kel_ctrl::driver
