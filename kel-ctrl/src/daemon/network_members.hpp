#pragma once
// The members of every cloud network of the user, and the sandbox manager as the heartbeat's
// reconciliation sees it.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/cloud.hpp"
#include "result.hpp"
#include "sandbox/manager.hpp"

namespace tovvmd {

inline constexpr std::chrono::seconds kNetworkRequestTimeout{15};

// GET <cloud>/networks, then every network's /members at once; a network whose members cannot
// be read contributes none. Members lacking a string kind or ref are dropped.
boost::asio::awaitable<kel_ctrl::Result<std::vector<NetworkMember>>> list_my_members(std::string cloud_url,
                                                                                     std::string token);

std::shared_ptr<RemoteExposure> manager_exposure(kel_ctrl::sandbox::SandboxManager manager);

}  // namespace tovvmd
