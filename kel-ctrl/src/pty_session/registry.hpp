#pragma once
// The process's live shell-stream sessions: session id -> the session task's command queue,
// and per sandbox the ids it holds (at most 8). Also the connection handler that reads a new
// connection's init frame and either opens a session or hands the connection to one.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "pty_session/pty_shell_ssh.hpp"
#include "pty_session/queue.hpp"
#include "pty_session/ws_connection.hpp"
#include "runtime/async_rwlock.hpp"
#include "sandbox/manager.hpp"

namespace kel_ctrl::pty_session {

inline constexpr std::size_t kMaxSessionsPerSandbox = 8;
inline constexpr std::size_t kCommandCapacity = 4;
inline constexpr std::uint64_t kPauseBytes = 4'194'304;
inline constexpr std::uint64_t kResumeBytes = 2'097'152;

struct SessionTimings {
  std::chrono::milliseconds init_timeout{30'000};
  std::chrono::milliseconds keep_alive{60'000};  // a detached session with nothing happening ends then
  // After the shell's exit, how long its last output may still take to arrive.
  std::chrono::milliseconds exit_drain{3'000};
  WsTimings ws;
};

// Fired (or closed, when the command is dropped unhandled) once the task took a connection.
class AttachReply {
 public:
  explicit AttachReply(QueuePtr<bool> q) : q_(std::move(q)) {}
  ~AttachReply() { q_->close(); }
  void fire() {
    bool v = true;
    (void)q_->try_push(v);
    q_->close();
  }

 private:
  QueuePtr<bool> q_;
};

struct Attach {
  WsPtr connection;
  std::shared_ptr<AttachReply> reply;
  std::uint16_t cols = 0, rows = 0;
};
struct Shutdown {};
using SessionCommand = std::variant<Attach, Shutdown>;

class SandboxAccounting {
 public:
  void add(const std::string& sandbox_id, const std::string& session_id);
  std::vector<std::string> drain(const std::string& sandbox_id);
  void remove(const std::string& sandbox_id, const std::string& session_id);
  bool contains(const std::string& sandbox_id, const std::string& session_id) const;
  // Registered sessions plus opens in progress; an open takes its slot at the check. The
  // answer is the slot's ticket (none when the sandbox is full).
  std::optional<std::uint64_t> reserve(const std::string& sandbox_id, std::size_t limit);
  void release(const std::string& sandbox_id);
  // Turns the slot into the session, unless the sandbox's sessions were drained since the slot
  // was taken: that open raced a stop and must not outlive it. The slot is freed either way.
  bool commit(const std::string& sandbox_id, const std::string& session_id, std::uint64_t ticket);
  const std::map<std::string, std::set<std::string>>& by_sandbox() const { return by_sandbox_; }

 private:
  std::map<std::string, std::set<std::string>> by_sandbox_;  // never an empty set
  std::map<std::string, std::size_t> reserved_;             // never a zero count
  std::map<std::string, std::uint64_t> drains_;             // per sandbox, how often drained
};

using OpenShell = std::function<boost::asio::awaitable<Result<pty_shell_ssh::PtyShellHandle>>(
    sandbox::SandboxManager, std::string, std::uint16_t, std::uint16_t, pty_shell_ssh::EnvPairs,
    std::optional<std::string>)>;

class PtySessionRegistry {
 public:
  PtySessionRegistry();
  // Lock order: sessions before accounting.
  runtime::AsyncRwLock sessions_lock;
  std::map<std::string, QueuePtr<SessionCommand>> sessions;
  runtime::AsyncRwLock accounting_lock;
  SandboxAccounting accounting;

  SessionTimings timings;
  OpenShell open_shell;  // pty_shell_ssh::open_ssh_pty_shell unless a test replaces it

  // Every session of the sandbox is removed and told to end (their clients get a close
  // message, no exit frame).
  boost::asio::awaitable<void> drop_all_for_sandbox(std::string sandbox_id);
  // Session ids now registered (all sandboxes).
  boost::asio::awaitable<std::size_t> session_count();
};

using RegistryPtr = std::shared_ptr<PtySessionRegistry>;

// Serves one upgraded connection until a session task owns it or it is closed.
boost::asio::awaitable<void> handle_socket(RegistryPtr registry, WsPtr ws, std::string sandbox_id,
                                           sandbox::SandboxManager manager);
// Removes the session from both maps (the locks one after the other).
boost::asio::awaitable<void> tear_down(RegistryPtr registry, std::string sandbox_id, std::string session_id);
// One error frame, then a close message; failures are ignored.
boost::asio::awaitable<void> send_error(const WsPtr& ws, std::string_view code, std::string_view message);

// The task that owns one session from its first ready frame to its end.
boost::asio::awaitable<void> session_task(RegistryPtr registry, std::string sandbox_id, std::string session_id,
                                          pty_shell_ssh::PtyShellHandle shell, WsPtr connection,
                                          QueuePtr<SessionCommand> commands, std::uint16_t cols, std::uint16_t rows);

}  // namespace kel_ctrl::pty_session
