#pragma once
// SSH port-forward tunnels: a loopback port of the host forwarded to a guest port over the
// sandbox's SSH server, one `ssh` (or `sshpass`) child per "<sandbox id>-<guest port>" key, kept
// in the manager's tunnel map until it is killed.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proc/child.hpp"
#include "result.hpp"
#include "sandbox/manager.hpp"

namespace kel_ctrl::sandbox::networking {

// The account every password login uses.
inline constexpr std::string_view kGuestAccount = "tovu";

std::string tunnel_key(std::string_view sandbox_id, std::uint16_t guest_port);

// One way of logging in: what is said about it, and the prepared child (none when preparing it
// failed; `failure` then holds the attempt's failure text).
struct TunnelAttempt {
  std::string label;
  std::optional<proc::Command> command;
  std::string failure;
};

struct TunnelTarget {
  std::uint16_t host_port = 0;
  std::uint16_t guest_port = 0;
  std::uint16_t ssh_port = 0;
  std::string guest_ip;
  std::filesystem::path known_hosts;  // guest host keys, remembered on first use
};

// The attempts in the order they run: the two key logins (root, then tovu) when `key_file` is
// set, then sshpass, then askpass (`askpass` is the helper's path, or why it could not be written).
std::vector<TunnelAttempt> tunnel_attempts(const TunnelTarget& target, const std::optional<std::filesystem::path>& key_file,
                                           const Result<std::filesystem::path>& askpass);

// Whether the process `root` or one of its descendants holds the listening socket on
// 127.0.0.1:`port`.
bool listener_belongs_to_tree(pid_t root, std::uint16_t port);

// The child once its forward listens on 127.0.0.1:`host_port`, else why not (the child reaped).
boost::asio::awaitable<std::expected<proc::Child, std::string>> verify_tunnel_bind(
    proc::Child child, std::uint16_t host_port, SandboxManager::State::NetworkWaits waits);

// Starts one attempt and judges it: the child once its forward is bound, else the attempt's
// failure text ("<label>: ...").
boost::asio::awaitable<std::expected<proc::Child, std::string>> run_tunnel_attempt(
    const TunnelAttempt& attempt, std::uint16_t host_port, SandboxManager::State::NetworkWaits waits);

// Starts a tunnel from 127.0.0.1:`host_port` to the sandbox's `guest_port`, replacing the one
// under the same key. Errors: the SSH-port lookup's, else CommandExecutionFailed naming the last
// attempt's failure.
boost::asio::awaitable<Result<void>> create_ssh_tunnel(SandboxManager& manager, std::string sandbox_id,
                                                       std::uint16_t host_port, std::uint16_t guest_port);

}  // namespace kel_ctrl::sandbox::networking
