#pragma once
// The session registries the API state shares between handlers: shell- and display-session
// relays by sandbox id, and the WebSocket shell-stream sessions. Both start empty; the session
// handlers fill them.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "pty_session/registry.hpp"
#include "sandbox/manager.hpp"

namespace kel_ctrl::api {

// A running shell-session or display-session relay. Removing it from its map ends the relay.
struct ShellSession {
  std::string connection_url;
  std::shared_ptr<void> relay;  // the relay server; owned here so that dropping the session stops it
};

using ShellSessionMap = sandbox::LockedMap<std::map<std::string, ShellSession>>;

// A relay just started toward (host, port): its connection URL and the server that owns it.
struct StartedRelay {
  std::string connection_url;
  std::shared_ptr<void> server;
};
// (target host, target port, relay URL) -> the relay; the error's text on failure.
using RelayStarter = std::function<boost::asio::awaitable<std::expected<StartedRelay, std::string>>(
    std::string, std::uint16_t, std::optional<std::string>)>;
// tov_proxy::Server::start_with_host.
RelayStarter default_relay_starter();

// How the shell-session relay waits for a guest's SSH server (tests shorten the waits).
struct RelayTimings {
  std::chrono::milliseconds apple_tcp_check{5'000};
  std::chrono::milliseconds tcp_precheck{2'000};
  std::chrono::milliseconds probe_wait{3'000};
  int probe_attempts = 8;
};

// WebSocket shell-stream sessions (pty_session/registry.hpp).
using pty_session::PtySessionRegistry;

}  // namespace kel_ctrl::api
