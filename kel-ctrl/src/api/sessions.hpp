#pragma once
// The session registries the API state shares between handlers: shell- and display-session
// relays by sandbox id, and the WebSocket shell-stream sessions. Both start empty; the session
// handlers fill them.
#include <map>
#include <memory>
#include <string>

#include "pty_session/registry.hpp"
#include "sandbox/manager.hpp"

namespace kel_ctrl::api {

// A running shell-session or display-session relay. Removing it from its map ends the relay.
struct ShellSession {
  std::string connection_url;
  std::shared_ptr<void> relay;  // the relay server; owned here so that dropping the session stops it
};

using ShellSessionMap = sandbox::LockedMap<std::map<std::string, ShellSession>>;

// WebSocket shell-stream sessions (pty_session/registry.hpp).
using pty_session::PtySessionRegistry;

}  // namespace kel_ctrl::api
