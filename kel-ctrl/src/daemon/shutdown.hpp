#pragma once
#include <boost/asio/awaitable.hpp>

namespace tovvmd {

// Completes when SIGTERM or SIGINT arrives. The handlers stay installed for the rest of the
// process, so later signals are caught and change nothing.
boost::asio::awaitable<void> wait_for_shutdown();

}  // namespace tovvmd
