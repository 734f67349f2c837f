#pragma once
// The local members of the user's networks: handles for the member VMs that another live
// process runs, and the names of network services written into the members' /etc/hosts.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sandbox/manager.hpp"

namespace kel_ctrl::sandbox::networking {

// A network service: its name (the alias) and the sandbox that offers it.
struct SdnServiceHostEntry {
  std::string name;
  std::string sandbox_ref;
};

// The addresses of the live handles among `ids` that know them, read under a shared lease
// each, in the handle map's order.
boost::asio::awaitable<std::map<std::string, driver::VmAddresses>> live_addresses(SandboxManager& manager,
                                                                                 const std::set<std::string>& ids);

// For one member reference (an id, else a slug): a handle over the Apple VM that another live
// process runs, when this manager has none; a stale owner.json goes. Only logs.
boost::asio::awaitable<void> try_reattach_running_sdn_member_handle(SandboxManager& manager, std::string member_ref);
boost::asio::awaitable<void> ensure_sdn_member_handles(SandboxManager& manager, std::set<std::string> member_refs);

// Names of the services offered by sandboxes live here, mapped to their guest addresses.
boost::asio::awaitable<void> sync_sdn_service_etc_hosts_for_members(SandboxManager& manager,
                                                                    std::set<std::string> member_refs,
                                                                    std::vector<SdnServiceHostEntry> services);
// Names of the remote services dialled through host listeners, mapped to each member's gateway.
boost::asio::awaitable<void> sync_sdn_proxy_services_etc_hosts_for_members(SandboxManager& manager,
                                                                           std::set<std::string> member_refs,
                                                                           std::vector<std::string> aliases);

}  // namespace kel_ctrl::sandbox::networking
