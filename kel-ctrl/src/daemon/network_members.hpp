#pragma once
// The sandbox manager as the heartbeat's reconciliation of network members sees it.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/cloud.hpp"
#include "result.hpp"
#include "sandbox/manager.hpp"

namespace tovvmd {

std::shared_ptr<RemoteExposure> manager_exposure(kel_ctrl::sandbox::SandboxManager manager);

}  // namespace tovvmd
