#pragma once
// SSH to Linux guests of Apple VMs, shared by the live handle and the handle of a VM that another
// process runs: every connection is an `ssh` (or `sshpass` + `ssh`) child.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "driver/driver.hpp"
#include "models/records.hpp"
#include "result.hpp"

namespace kel_ctrl::driver::apple_virt_ssh {

// Where a guest's sshd answers, and which host key it must present. With `known_hosts` set the
// key is remembered per sandbox under `host_key_alias` (trust on first use when the file holds
// no key yet); without it the connection is a probe that remembers nothing.
struct SshTarget {
  std::string address;
  std::uint16_t port = 22;
  std::optional<std::filesystem::path> known_hosts{};
  std::optional<std::string> host_key_alias{};
};

// A target whose key belongs to sandbox `sandbox_id`: <sandbox dir>/known_hosts, alias tovvm-<id>.
SshTarget sandbox_target(std::string_view sandbox_id, std::string address, std::uint16_t port);
// The same address and port, remembering nothing.
SshTarget probe_target(const SshTarget& target);
// "tovvm-<id>".
std::string host_key_alias(std::string_view sandbox_id);
// Replaces the sandbox's known_hosts with the one key line (`key` is "type base64 [comment]"),
// 0600, crash-safe.
Result<void> seed_known_hosts(std::string_view sandbox_id, std::string_view key);

std::vector<std::string> ssh_base_args(const SshTarget& target, std::string_view user);
boost::asio::awaitable<bool> sshpass_available();
std::string classify_ssh_stderr(std::string_view label, std::string_view stderr_text);

enum class TcpPreflight { Reachable, Refused, Unreachable };
boost::asio::awaitable<TcpPreflight> preflight_tcp_reachable(std::string address, std::uint16_t port);

// Each login is proven with `true` first; the command then runs once on the login that worked,
// so its own exit status (255 included) is its result.
Task<models::ExecuteCommandResponse> exec(SshTarget target, std::string command);
// Key logins only (root, then tovu); nothing when neither connected.
Task<std::optional<models::ExecuteCommandResponse>> try_exec_key_only(SshTarget target, std::string command);

struct RefreshedExec {
  Result<models::ExecuteCommandResponse> result;
  std::optional<std::string> refreshed_address;  // set only with a successful result
};
// `refresh` false: the address is a fixed endpoint (a loopback forward) that no lease describes.
boost::asio::awaitable<RefreshedExec> exec_with_refresh(std::string sandbox_id, SshTarget target, std::string command,
                                                        bool refresh);
boost::asio::awaitable<AppError> stale_ip_error(std::string sandbox_id, std::vector<std::string> tried, bool refused);

Task<void> wait_for_ssh(SshTarget target, std::chrono::milliseconds timeout);
Task<void> stream_exec(SshTarget target, std::string guest_command, AsyncWriter& writer);
std::string interactive_remote_command(const std::optional<std::string>& working_dir);
Task<void> interactive_shell(SshTarget target, std::optional<std::string> working_dir);

}  // namespace kel_ctrl::driver::apple_virt_ssh
