#pragma once
#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace tovvmd {

// Completes when SIGTERM or SIGINT arrives. The handlers stay installed for the rest of the
// process, so later signals are caught and change nothing.
boost::asio::awaitable<void> wait_for_shutdown();

// How long the exit waits for the guests of the daemon's own VMs to power down.
inline constexpr std::chrono::seconds kVmPowerDownWait{10};

}  // namespace tovvmd
