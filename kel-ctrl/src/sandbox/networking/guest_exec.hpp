#pragma once
// Guest work under a time limit. A call that overruns is abandoned: its coroutine is cancelled,
// which ends (kills and reaps) whatever child the handle started for it.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "driver/driver.hpp"
#include "models/records.hpp"
#include "result.hpp"

namespace kel_ctrl::sandbox::networking {

// None when `limit` ran out first.
boost::asio::awaitable<std::optional<Result<models::ExecuteCommandResponse>>> execute_within(
    driver::VmHandle& handle, std::string command, std::chrono::milliseconds limit);
boost::asio::awaitable<std::optional<Result<bool>>> sync_hosts_entries_within(driver::VmHandle& handle,
                                                                              std::vector<driver::HostEntry> entries,
                                                                              std::chrono::milliseconds limit);

}  // namespace kel_ctrl::sandbox::networking
