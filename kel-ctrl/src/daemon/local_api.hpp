#pragma once
// The local sandbox API: attach to the one already serving the port, or serve it in-process.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "auth/auth.hpp"
#include "runtime/abortable.hpp"
#include "general_error.hpp"
#include "sandbox/manager.hpp"

namespace tovvmd {

using kel_ctrl::runtime::AbortHandle;
using kel_ctrl::runtime::spawn_abortable;

inline constexpr std::chrono::seconds kAttachProbeTimeout{2};
inline constexpr std::chrono::seconds kReadinessProbeTimeout{1};
inline constexpr std::chrono::milliseconds kReadinessProbeInterval{100};
inline constexpr std::chrono::seconds kReadinessWait{10};

// True when GET http://127.0.0.1:<port>/health answers 2xx within the time-out. Speaks to the
// socket directly, so no proxy setting can reroute it.
boost::asio::awaitable<bool> probe_health(std::uint16_t port, std::chrono::milliseconds timeout);

// Attaches (no task) when an API already answers on the port; otherwise serves the API with
// this manager and token in a task of its own and waits until it answers.
boost::asio::awaitable<kel_ctrl::general::Result<std::optional<AbortHandle>>> ensure_local_api_running(
    std::uint16_t port, std::string msb_host, kel_ctrl::sandbox::SandboxManager manager,
    kel_ctrl::auth::SharedUserToken token);

}  // namespace tovvmd
