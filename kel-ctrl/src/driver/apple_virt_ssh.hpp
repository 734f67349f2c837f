#pragma once
// SSH to Linux guests of Apple VMs, shared by the live handle and the handle of a VM that another
// process runs: every connection is an `ssh` (or `sshpass` + `ssh`) child.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "driver/driver.hpp"
#include "models/records.hpp"
#include "proc/child.hpp"
#include "result.hpp"
#include "runtime/async_rwlock.hpp"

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
// One multiplexed connection per guest: an OpenSSH control master (`ssh -M -N`) kept as a child,
// its socket in a private 0700 folder of the sandbox. The logins are proven once, when it opens;
// every command is then one session over it and runs once, its own exit status (255 included)
// being its result. A master that died is opened again once, by the next command.
class SshMaster {
 public:
  explicit SshMaster(std::string sandbox_id);
  ~SshMaster();
  SshMaster(const SshMaster&) = delete;
  SshMaster& operator=(const SshMaster&) = delete;

  // Runs `command` over the master, opening it first when it is not open for this endpoint.
  Task<models::ExecuteCommandResponse> exec(SshTarget target, std::string command);
  // Opens it, trying again until `timeout` ends: the guest's sshd may still be starting.
  Task<void> open_within(SshTarget target, std::chrono::milliseconds timeout);
  // Open, alive, and serving this endpoint.
  bool is_open_for(const SshTarget& target);
  // Ends the master (and with it the sessions on it); the next command opens a new one.
  void close();
  std::filesystem::path socket_path() const;

 private:
  struct Open;
  Task<void> ensure_open(const SshTarget& target);
  Task<void> open_once(const SshTarget& target);

  std::string sandbox_id_;
  std::filesystem::path dir_;
  bool tmp_dir_ = false;  // a folder of its own under /tmp, removed with the master
  std::unique_ptr<runtime::AsyncRwLock> opening_ = std::make_unique<runtime::AsyncRwLock>();
  // Guards `open_`: stop may close the master while a command opens it on another thread.
  std::mutex mu_;
  std::unique_ptr<Open> open_;
};

// `master`: commands run over it instead of logging in each time.
boost::asio::awaitable<RefreshedExec> exec_with_refresh(std::string sandbox_id, SshTarget target, std::string command,
                                                        bool refresh, SshMaster* master);
// `refresh` false: the address is a fixed endpoint (a loopback forward) that no lease describes.
boost::asio::awaitable<RefreshedExec> exec_with_refresh(std::string sandbox_id, SshTarget target, std::string command,
                                                        bool refresh);
boost::asio::awaitable<AppError> stale_ip_error(std::string sandbox_id, std::vector<std::string> tried, bool refused);

Task<void> stream_exec(SshTarget target, std::string guest_command, AsyncWriter& writer);
std::string interactive_remote_command(const std::optional<std::string>& working_dir);
Task<void> interactive_shell(SshTarget target, std::optional<std::string> working_dir);

}  // namespace kel_ctrl::driver::apple_virt_ssh
