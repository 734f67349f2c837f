#pragma once
// Child processes: the one way the library runs another program. argv only (no shell unless the
// caller puts one in argv), an explicit environment, pipes as Asio descriptors, exit status,
// time-outs that kill and reap. A Child that is dropped while running is killed and reaped.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

#include "proc/writer.hpp"
#include "result.hpp"

namespace kel_ctrl::proc {

using Env = std::vector<std::pair<std::string, std::string>>;

enum class Stdio { Null, Inherit, Pipe };

enum class Group {
  New,      // own process group: a kill reaches what the child started too
  Session,  // own session (and group): for children that must outlive a terminal
  Inherit,  // the daemon's group: for programs that use the caller's terminal
};

struct Command {
  std::string program{};  // a path, or a name looked up in PATH (the child's PATH when `env` sets one)
  std::vector<std::string> args{};  // argv[1..]
  Env env{};                      // the child's whole environment, unless inherit_env
  bool inherit_env = false;       // start from the daemon's environment; `env` then overrides
  std::optional<std::string> cwd{};
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Pipe;
  Group group = Group::New;
  // A terminal's path (a PTY slave): the child's stdin and stdout instead of `in`/`out`, opened
  // in a session of its own so that it becomes the child's controlling terminal.
  std::optional<std::string> terminal{};
};

struct ExitStatus {
  std::optional<int> code;  // set when the program exited
  int signal = 0;           // the signal that ended it, else 0
  bool timed_out = false;   // killed because a time-out ran out

  bool success() const { return code == 0; }
  // The exit code, or `when_signalled` for a child ended by a signal.
  int code_or(int when_signalled) const { return code.value_or(when_signalled); }
};

inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

struct CollectOptions {
  std::size_t limit = kNoLimit;  // bytes kept of each stream; the rest is read and dropped
  std::optional<std::string> input{};  // written to stdin (which must be a pipe) while reading, then closed
  std::optional<std::chrono::milliseconds> timeout{};  // then the child's group is killed
};

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
  boost::system::error_code input_error;  // writing `input` failed (the child may not read it all)
};

// Errors of this module are CommandExecutionFailed whose text is the operating system's error
// text alone ("No such file or directory"), so callers can fold it into their own message.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills (group and child) and reaps a child that is still running.
  ~Child();

  pid_t pid() const { return pid_; }

  // The parent's ends of the pipes; empty when that stream is not a pipe or was taken/closed.
  std::optional<boost::asio::posix::stream_descriptor>& stdin_pipe() { return in_; }
  std::optional<boost::asio::posix::stream_descriptor>& stdout_pipe() { return out_; }
  std::optional<boost::asio::posix::stream_descriptor>& stderr_pipe() { return err_; }

  // Waits for the child to end and reaps it.
  boost::asio::awaitable<Result<ExitStatus>> wait();
  // As wait, but kills the child's group when `timeout` runs out (status.timed_out is then set).
  boost::asio::awaitable<Result<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
  // Reaps the child if it has ended, without waiting.
  Result<std::optional<ExitStatus>> try_wait();
  // SIGKILL to the child and, unless it shares the daemon's group, its group. Does not reap.
  void kill();

  // Writes all of `data` to stdin, then closes it.
  boost::asio::awaitable<Result<void>> write_stdin(std::string_view data);
  // Reads stdout and stderr to their ends while writing the input, then reaps. A stdin pipe is
  // closed after the input, or at once without one.
  boost::asio::awaitable<Result<Output>> collect(CollectOptions options = {});
  // Copies stdout into `writer` piece by piece until its end or the first error; after a write
  // error stdout is closed, so the child ends on its next write. Does not wait for the child.
  boost::asio::awaitable<boost::system::error_code> copy_stdout_to(AsyncWriter& writer);

  // Leaves the child running on its own: nothing kills it any more, and a background task on
  // `ex` reaps it when it ends. Pipes are closed.
  void detach(const boost::asio::any_io_executor& ex) &&;
  // Hands the running child over to the caller as its pid and a pidfd (the caller's to close
  // and to reap): nothing of this object touches it or its executor any more. Pipes are closed.
  std::pair<pid_t, int> release() &&;

 private:
  friend Result<Child> spawn(const boost::asio::any_io_executor& ex, const Command& cmd);
  Child(pid_t pid, int pidfd, bool own_group);
  // Waits until the child has ended, leaving it unreaped so its group id cannot be reused.
  boost::asio::awaitable<Result<void>> await_exit();
  Result<std::optional<ExitStatus>> reap(bool block);
  void kill_and_reap();

  // No executor and the pidfd as a plain descriptor: a child kept by a long-lived owner (without
  // pipes) holds nothing of the loop it was started on, which may end first. Waits register a
  // copy of the pidfd on the waiting task's own executor.
  pid_t pid_ = -1;
  bool own_group_ = true;
  std::optional<ExitStatus> status_;
  int pidfd_ = -1;
  std::optional<boost::asio::posix::stream_descriptor> in_, out_, err_;
};

// Starts a child. Failure: CommandExecutionFailed with the system error text.
Result<Child> spawn(const boost::asio::any_io_executor& ex, const Command& cmd);

// spawn, then collect.
boost::asio::awaitable<Result<Output>> run(Command cmd, CollectOptions options = {});

// Starts a child in its own session that is never killed by the daemon (a start command that
// may never end); it is reaped in the background when it ends. Pipes are not allowed (they
// become the null device). Returns its pid, which is also its session and group id.
Result<pid_t> spawn_detached(const boost::asio::any_io_executor& ex, Command cmd);

// Reads a pipe to its end (a read error ends it too) into `text`, keeping at most `limit` bytes
// of it, then closes the pipe. True when bytes were dropped.
boost::asio::awaitable<bool> read_to_end(std::optional<boost::asio::posix::stream_descriptor>& pipe, std::string& text,
                                         std::size_t limit = kNoLimit);


}  // namespace kel_ctrl::proc
