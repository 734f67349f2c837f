#pragma once
// Opens an interactive shell in a sandbox: an `ssh -tt` child into the guest, running on a
// terminal the daemon allocates (so a resize is a real window change), exposed as four queues.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proc/child.hpp"
#include "pty_session/queue.hpp"
#include "result.hpp"
#include "sandbox/manager.hpp"

namespace kel_ctrl::pty_shell_ssh {

using pty_session::QueuePtr;
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kStdinCapacity = 32;
inline constexpr std::size_t kOutputCapacity = 32;
inline constexpr std::size_t kResizeCapacity = 8;
inline constexpr std::size_t kOutputChunk = 8192;
inline constexpr std::string_view kGuestUser = "tovu";

// An open shell, owned by one session task. Dropping it closes the queues and ends the child
// (killed and reaped if it still runs).
class PtyShellHandle {
 public:
  PtyShellHandle(QueuePtr<std::string> stdin_q, QueuePtr<std::string> output,
                 QueuePtr<std::pair<std::uint16_t, std::uint16_t>> resize, QueuePtr<int> exit,
                 std::shared_ptr<pty_session::Bell> end);
  PtyShellHandle(PtyShellHandle&&) noexcept = default;
  PtyShellHandle& operator=(PtyShellHandle&&) noexcept = default;
  ~PtyShellHandle();

  QueuePtr<std::string> stdin;
  QueuePtr<std::string> output;  // chunks of 1..8192 bytes; closed after the last one
  QueuePtr<std::pair<std::uint16_t, std::uint16_t>> resize;  // (cols, rows)
  QueuePtr<int> exit;  // one code, -1 for a signal; closed empty when the end was not observed

 private:
  std::shared_ptr<pty_session::Bell> end_;
};

// The programs and login settings of a spawn; tests replace the programs and the key.
struct SpawnSettings {
  std::string ssh_program = "ssh";
  std::string sshpass_program = "sshpass";
  std::filesystem::path key_path;     // the daemon's key; used when it exists
  std::string password;               // the guest login password, when there is no key
  std::optional<std::filesystem::path> known_hosts;  // guest host keys of this sandbox
  std::optional<std::string> host_key_alias;
  std::uint16_t cols = 80, rows = 24;  // the terminal's first size
};

// The daemon's own settings for `sandbox_id`: key path, guest password, its known_hosts.
SpawnSettings default_settings(std::string_view sandbox_id);

// Shared option and target words; `known_hosts` remembers the guest's key on first use.
std::vector<std::string> ssh_base_args(const std::string& host, std::uint16_t port, const std::string& user,
                                       const SpawnSettings& settings);

// "stty cols C rows R ...; stty sane ...; export K=V; cd DIR ...; exec bash -i"; values and the
// directory are quoted as one shell word each.
std::string build_remote_command(std::uint16_t cols, std::uint16_t rows, const EnvPairs& env,
                                 const std::optional<std::string>& cwd);

// The child's commands (not yet started), exposed for inspection.
proc::Command ssh_command(const std::string& host, std::uint16_t port, const std::string& user,
                          const std::string& remote, const SpawnSettings& settings);
proc::Command sshpass_command(const std::string& host, std::uint16_t port, const std::string& user,
                              const std::string& remote, const SpawnSettings& settings);

// Starts `command` on a new terminal of cols x rows and the pumps around it.
Result<PtyShellHandle> spawn_on_terminal(const boost::asio::any_io_executor& ex, proc::Command command,
                                         const SpawnSettings& settings);

// Whether `sshpass -V` could be started and waited for.
boost::asio::awaitable<bool> sshpass_available(const SpawnSettings& settings);

// Port, address, sshpass probe, remote command, then the key or password child.
boost::asio::awaitable<Result<PtyShellHandle>> open_ssh_pty_shell(sandbox::SandboxManager manager,
                                                                  std::string sandbox_id, std::uint16_t cols,
                                                                  std::uint16_t rows, EnvPairs env,
                                                                  std::optional<std::string> cwd,
                                                                  SpawnSettings settings);
boost::asio::awaitable<Result<PtyShellHandle>> open_ssh_pty_shell(sandbox::SandboxManager manager,
                                                                  std::string sandbox_id, std::uint16_t cols,
                                                                  std::uint16_t rows, EnvPairs env,
                                                                  std::optional<std::string> cwd);

}  // namespace kel_ctrl::pty_shell_ssh
