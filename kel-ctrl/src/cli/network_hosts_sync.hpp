#pragma once
// The inputs of the member guests' /etc/hosts synchronisation, gathered from the cloud.
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "result.hpp"
#include "sandbox/manager.hpp"
#include "sandbox/networking/members.hpp"

namespace kel_ctrl::cli {

using sandbox::networking::SdnServiceHostEntry;

// Elements with a string "name" and "sandbox_ref", in order; anything but an array gives none.
std::vector<SdnServiceHostEntry> network_service_host_entries(const nlohmann::json& answer);
// The refs of the "local" members of an array answer; anything else gives none.
std::set<std::string> network_member_refs_from_value(const nlohmann::json& answer);
// GET <cloud>/networks/me/members.
boost::asio::awaitable<Result<std::set<std::string>>> network_member_refs(std::string cloud_url, std::string token);

// The service lines: services offered by sandboxes live here, written into the member guests.
boost::asio::awaitable<Result<void>> sync_network_services_to_hosts(sandbox::SandboxManager& manager,
                                                                    std::string cloud_url, std::string token);

}  // namespace kel_ctrl::cli
