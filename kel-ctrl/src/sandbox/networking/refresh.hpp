#pragma once
// After a sandbox runs again, every proxy entry's host port leads to its guest port once more.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "sandbox/manager.hpp"

namespace kel_ctrl::sandbox::networking {

// Adopts the back end's mapped port, else opens a new tunnel on a fresh loopback port, per entry;
// only logs. Refreshes of one sandbox run one at a time, so the recorded port and the surviving
// tunnel match.
boost::asio::awaitable<void> refresh_proxy_ports_after_restart(SandboxManager& manager, std::string sandbox_id);

}  // namespace kel_ctrl::sandbox::networking
