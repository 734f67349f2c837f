#pragma once
// Changing the stored settings of an existing sandbox (name, slug, TTL, start command, working
// directory, open ports, environment, setup hooks). Only the records change, in memory and in
// sandbox.yaml; a running sandbox reads the new values when it next needs them.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "models/requests.hpp"
#include "models/views.hpp"
#include "result.hpp"
#include "sandbox/manager.hpp"

namespace kel_ctrl::sandbox {

// The sandbox's view after the change. A slug must be in slug form and held by no other
// sandbox (InvalidSlug); a failed save of sandbox.yaml is returned, the in-memory change stays.
boost::asio::awaitable<Result<models::SandboxInfo>> update_sandbox(SandboxManager& manager, std::string id,
                                                                   models::UpdateSandboxRequest request);

// The request as the update's log line shows it: every value in its debug form, environment
// values left out (names only).
std::string describe_update(const std::string& id, const models::UpdateSandboxRequest& request);

}  // namespace kel_ctrl::sandbox
