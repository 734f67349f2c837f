/*
 * Implements the manager's networking interface with stateless overrides that return awaitables.
 * Manager and handle are taken by reference, so both must outlive the awaited call, while ids and
 * port lists are passed by value.
 */
#pragma once
// The networking services the manager calls after a sandbox runs again.
#include "sandbox/seams.hpp"

namespace kel_ctrl::sandbox::networking {

class SandboxNetworking : public NetworkServices {
 public:
  boost::asio::awaitable<void> ensure_localnet_dnat(SandboxManager& manager, driver::VmHandle& handle,
                                                    std::string sandbox_id, std::vector<std::uint16_t> ports) override;
  boost::asio::awaitable<void> refresh_proxy_ports_after_restart(SandboxManager& manager,
                                                                 std::string sandbox_id) override;
  boost::asio::awaitable<void> sync_firecracker_siblings_etc_hosts(SandboxManager& manager) override;
};

}  // namespace kel_ctrl::sandbox::networking
