#pragma once
// POST /sandboxes/:id/shell-session and /sandboxes/:id/display-session: relays to a guest's SSH
// and VNC ports through peer-to-peer relay servers kept in the API state.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "api/request.hpp"
#include "api/state.hpp"
#include "http_response.hpp"

namespace kel_ctrl::api {

// The one command line that turns on password logins in a guest's sshd (when not yet done).
extern const std::string kPasswordDropIn;

// Merges `keys` into the guest's authorized keys; nothing for an empty list.
boost::asio::awaitable<Result<void>> install_shell_session_ssh_keys(sandbox::SandboxManager manager, std::string id,
                                                                    std::vector<std::string> keys);
boost::asio::awaitable<Result<nlohmann::json>> shell_session_relay(ApiState state, std::string path_id,
                                                                    std::vector<std::string> keys);
boost::asio::awaitable<Result<nlohmann::json>> display_session_relay(ApiState state, std::string path_id);
// The VNC port the live handle reports, under a shared lease; SandboxNotFound without one.
boost::asio::awaitable<Result<std::optional<std::uint16_t>>> get_vnc_port(sandbox::SandboxManager manager,
                                                                          std::string id);

// The route handlers: a body that is not a readable JSON request counts as no keys.
boost::asio::awaitable<HttpResponse> create_shell_session(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> create_display_session(ApiState state, Request& req);

}  // namespace kel_ctrl::api
