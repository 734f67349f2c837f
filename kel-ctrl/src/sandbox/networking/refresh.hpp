#pragma once
// After a sandbox runs again, every proxy entry's host port leads to its guest port once more.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "sandbox/manager.hpp"

namespace kel_ctrl::sandbox::networking {

// Per entry: adopts the back end's mapped port; else, for a sandbox with an SSH server, opens a
// new tunnel (on the recorded port while it is free); else opens the entry's forward listener
// again on its recorded port when none runs (after a restart of the daemon). Only logs.
// Refreshes of one sandbox run one at a time, so the recorded port and the surviving tunnel match.
boost::asio::awaitable<void> refresh_proxy_ports_after_restart(SandboxManager& manager, std::string sandbox_id);

}  // namespace kel_ctrl::sandbox::networking
