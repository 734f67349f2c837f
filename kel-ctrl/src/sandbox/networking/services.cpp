/*
 * Carries the manager's networking calls over to the free functions of this namespace, so the
 * manager depends on the interface alone. The only thing added on the way is the localnet wait
 * settings, read from the manager's state.
 */
#include "sandbox/networking/services.hpp"

#include "sandbox/manager.hpp"
#include "sandbox/networking/hosts.hpp"
#include "sandbox/networking/localnet_dnat.hpp"
#include "sandbox/networking/refresh.hpp"

namespace kel_ctrl::sandbox::networking {

boost::asio::awaitable<void> SandboxNetworking::ensure_localnet_dnat(SandboxManager& manager, driver::VmHandle& handle,
                                                                     std::string sandbox_id,
                                                                     std::vector<std::uint16_t> ports) {
  co_await networking::ensure_localnet_dnat(handle, std::move(sandbox_id), std::move(ports),
                                            manager.state().network_waits.localnet_dnat);
}

boost::asio::awaitable<void> SandboxNetworking::refresh_proxy_ports_after_restart(SandboxManager& manager,
                                                                                  std::string sandbox_id) {
  // The namespace qualifier is needed: inside the class the plain name finds this member first,
  // and with the same parameters it would call itself without end.
  co_await networking::refresh_proxy_ports_after_restart(manager, std::move(sandbox_id));
}

boost::asio::awaitable<void> SandboxNetworking::sync_firecracker_siblings_etc_hosts(SandboxManager& manager) {
  co_await networking::sync_firecracker_siblings_etc_hosts(manager);
}

}  // namespace kel_ctrl::sandbox::networking
