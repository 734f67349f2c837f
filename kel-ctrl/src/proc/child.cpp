#include "proc/child.hpp"

// g++ 12 misreads Asio's coroutine frame allocator as a new/delete mismatch.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "utils/fd_io.hpp"

extern char** environ;

namespace kel_ctrl::proc {
namespace asio = boost::asio;
using asio::awaitable;
using asio::posix::stream_descriptor;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kChunk = 64 * 1024;

AppError os_error(int err) { return AppError::command_execution_failed(std::strerror(err)); }

AppError os_error(const error_code& ec) { return AppError::command_execution_failed(ec.message()); }

// Through syscall(): glibc 2.36 declares its wrappers without C linkage for C++.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void signal_pidfd(int pidfd, int sig) { ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0); }

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

struct SpawnAttr {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttr() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttr() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

std::map<std::string, std::string> child_env(const Command& cmd) {
  std::map<std::string, std::string> env;
  if (cmd.inherit_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
  }
  for (const auto& [k, v] : cmd.env) env.insert_or_assign(k, v);
  return env;
}

bool executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path: as given when it holds a '/', else the first match along PATH.
Result<std::string> resolve_program(const std::string& program, const std::map<std::string, std::string>& env) {
  if (program.empty()) return std::unexpected(os_error(ENOENT));
  if (program.find('/') != std::string::npos) return program;
  std::string path;
  if (auto it = env.find("PATH"); it != env.end()) {
    path = it->second;
  } else if (const char* p = std::getenv("PATH")) {
    path = p;
  } else {
    path = "/usr/local/bin:/usr/bin:/bin";
  }
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::string candidate = dir.empty() ? program : std::string(dir) + "/" + program;
    if (executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::unexpected(os_error(ENOENT));
}

// Sets up one of the child's standard streams; for a pipe, `parent` gets the daemon's end.
int plan_stdio(SpawnAttr& sa, Stdio mode, int target, utils::OwnedFd& parent, std::vector<utils::OwnedFd>& child_ends) {
  switch (mode) {
    case Stdio::Inherit:
      return 0;
    case Stdio::Null:
      return posix_spawn_file_actions_addopen(&sa.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    case Stdio::Pipe: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
      utils::OwnedFd rd(fds[0]), wr(fds[1]);
      int child_fd = target == 0 ? rd.get() : wr.get();
      parent = target == 0 ? std::move(wr) : std::move(rd);
      if (int rc = posix_spawn_file_actions_adddup2(&sa.actions, child_fd, target)) return rc;
      child_ends.push_back(target == 0 ? std::move(rd) : std::move(wr));
      return 0;
    }
  }
  return EINVAL;
}

ExitStatus decode_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  return s;
}

}  // namespace

Result<Child> spawn(const asio::any_io_executor& ex, const Command& cmd) {
  // Texts with NUL bytes cannot reach a program intact; names with '=' would split differently.
  if (has_nul(cmd.program) || (cmd.cwd && has_nul(*cmd.cwd))) return std::unexpected(os_error(EINVAL));
  for (const auto& a : cmd.args)
    if (has_nul(a)) return std::unexpected(os_error(EINVAL));
  for (const auto& [k, v] : cmd.env)
    if (k.empty() || k.find('=') != std::string::npos || has_nul(k) || has_nul(v))
      return std::unexpected(os_error(EINVAL));

  auto env = child_env(cmd);
  auto program = TRY(resolve_program(cmd.program, env));

  std::vector<std::string> env_strings;
  env_strings.reserve(env.size());
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string argv0 = cmd.program;
  std::vector<std::string> args = cmd.args;
  std::vector<char*> argv{argv0.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  SpawnAttr sa;
  utils::OwnedFd in, out, err;
  std::vector<utils::OwnedFd> child_ends;
  if (cmd.terminal) {
    if (has_nul(*cmd.terminal)) return std::unexpected(os_error(EINVAL));
    // Opened without O_NOCTTY by a session leader: it becomes the controlling terminal.
    if (int rc = posix_spawn_file_actions_addopen(&sa.actions, 0, cmd.terminal->c_str(), O_RDWR, 0))
      return std::unexpected(os_error(rc));
    if (int rc = posix_spawn_file_actions_adddup2(&sa.actions, 0, 1)) return std::unexpected(os_error(rc));
    if (int rc = plan_stdio(sa, cmd.err, 2, err, child_ends)) return std::unexpected(os_error(rc));
  } else {
    for (auto [mode, target, parent] : {std::tuple{cmd.in, 0, &in}, {cmd.out, 1, &out}, {cmd.err, 2, &err}}) {
      if (int rc = plan_stdio(sa, mode, target, *parent, child_ends)) return std::unexpected(os_error(rc));
    }
  }
  if (cmd.cwd) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&sa.actions, cmd.cwd->c_str())) return std::unexpected(os_error(rc));
  }
  // No descriptor of the daemon leaks into the child, whether or not it was opened close-on-exec.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3)) return std::unexpected(os_error(rc));

  // The daemon ignores SIGPIPE; children start with every signal at its default and none blocked.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setsigdefault(&sa.attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (cmd.group == Group::New && !cmd.terminal) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&sa.attr, 0);
  } else if (cmd.group == Group::Session || cmd.terminal) {
    flags |= POSIX_SPAWN_SETSID;
  }
  posix_spawnattr_setflags(&sa.attr, flags);

  // A write to a pipe whose reader is gone must fail with EPIPE, not end the daemon.
  static const bool sigpipe_ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)sigpipe_ignored;

  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, program.c_str(), &sa.actions, &sa.attr, argv.data(), envp.data()))
    return std::unexpected(os_error(rc));
  child_ends.clear();

  int pidfd = open_pidfd(pid);
  if (pidfd < 0) {
    int e = errno;
    ::kill(pid, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(os_error(e));
  }
  Child child(pid, pidfd, cmd.group != Group::Inherit || cmd.terminal.has_value());
  if (in.get() >= 0) child.in_.emplace(ex, in.release());
  if (out.get() >= 0) child.out_.emplace(ex, out.release());
  if (err.get() >= 0) child.err_.emplace(ex, err.release());
  return child;
}

Child::Child(pid_t pid, int pidfd, bool own_group) : pid_(pid), own_group_(own_group), pidfd_(pidfd) {}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      own_group_(o.own_group_),
      status_(std::move(o.status_)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {
  o.in_.reset();
  o.out_.reset();
  o.err_.reset();
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    kill_and_reap();
    pid_ = std::exchange(o.pid_, -1);
    own_group_ = o.own_group_;
    status_ = std::move(o.status_);
    pidfd_ = std::exchange(o.pidfd_, -1);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
    o.in_.reset();
    o.out_.reset();
    o.err_.reset();
  }
  return *this;
}

Child::~Child() { kill_and_reap(); }

std::pair<pid_t, int> Child::release() && {
  in_.reset();
  out_.reset();
  err_.reset();
  return {std::exchange(pid_, -1), std::exchange(pidfd_, -1)};
}

void Child::kill_and_reap() {
  in_.reset();
  out_.reset();
  err_.reset();
  if (pid_ > 0 && !status_) {
    kill();
    (void)reap(true);
  }
  if (pidfd_ >= 0) ::close(std::exchange(pidfd_, -1));
  pid_ = -1;
}

void Child::kill() {
  if (pid_ <= 0 || status_) return;
  // Unreaped, the child's pid (and so its group id) cannot have been reused.
  if (own_group_) ::kill(-pid_, SIGKILL);
  if (pidfd_ >= 0) signal_pidfd(pidfd_, SIGKILL);
}

Result<std::optional<ExitStatus>> Child::reap(bool block) {
  if (status_) return status_;
  if (pid_ <= 0) return std::unexpected(os_error(ECHILD));
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(os_error(errno));
  if (r == 0) return std::optional<ExitStatus>{};
  status_ = decode_status(st);
  return status_;
}

Result<std::optional<ExitStatus>> Child::try_wait() { return reap(false); }

awaitable<Result<void>> Child::await_exit() {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (status_) co_return ok();
  if (pidfd_ < 0) co_return std::unexpected(os_error(ECHILD));
  // A copy registered on this task's executor for this wait alone: the child belongs to no loop.
  const int copy = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) co_return std::unexpected(os_error(errno));
  auto ex = co_await asio::this_coro::executor;
  stream_descriptor exited(ex);
  error_code assigned;
  exited.assign(copy, assigned);
  if (assigned) {
    ::close(copy);
    co_return std::unexpected(os_error(assigned));
  }
  while (true) {
    siginfo_t info{};
    // WNOWAIT: look without reaping, so the group can still be killed safely.
    if (::waitid(P_PIDFD, pidfd_, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      co_return std::unexpected(os_error(errno));
    }
    if (info.si_pid != 0) co_return ok();
    error_code ec;
    co_await exited.async_wait(stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(os_error(ec));
  }
}

awaitable<Result<ExitStatus>> Child::wait() {
  CO_TRY(co_await await_exit());
  CO_TRY_ASSIGN(status, reap(true));
  co_return *status;
}

namespace {

// Kills the child once `timeout` has run out (unless cancelled first).
awaitable<void> kill_after(Child& child, std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, timeout);
  error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Killing here, before the other side is cancelled, makes sure that side can finish.
  if (!ec) child.kill();
}

}  // namespace

// The races of a child's end against its time-out run on a strand of their own. On one strand
// the time-out side completes the moment it has sent the kill, before the killed child's end can
// be seen, so the side that finished first tells a time-out. On a multi-threaded executor the
// end could be seen first on another thread (a time-out then passed for a plain signal), and
// Asio's cancellation of the losing side is not safe while that side runs elsewhere.
awaitable<Result<ExitStatus>> Child::wait_for(std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto exited = co_await asio::co_spawn(asio::make_strand(ex), await_exit() || kill_after(*this, timeout),
                                        asio::use_awaitable);
  bool timed_out = exited.index() == 1;
  if (!timed_out) CO_TRY(std::get<0>(exited));
  CO_TRY_ASSIGN(status, co_await wait());
  status.timed_out = timed_out;
  status_ = status;
  co_return status;
}

awaitable<Result<void>> Child::write_stdin(std::string_view data) {
  if (!in_) co_return std::unexpected(os_error(EBADF));
  error_code ec;
  co_await asio::async_write(*in_, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
  in_.reset();
  if (ec) co_return std::unexpected(os_error(ec));
  co_return ok();
}

namespace {

// Loops below stop once cancelled instead of starting an operation no one will cancel again.
awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

awaitable<bool> read_to_end(std::optional<stream_descriptor>& pipe, std::string& text, std::size_t limit) {
  co_await asio::this_coro::throw_if_cancelled(false);
  bool truncated = false;
  if (!pipe) co_return truncated;
  std::array<char, kChunk> buf;
  while (!co_await cancelled()) {
    error_code ec;
    std::size_t n = co_await pipe->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    std::size_t keep = std::min(n, limit - std::min(limit, text.size()));
    text.append(buf.data(), keep);
    if (keep < n) truncated = true;
    if (ec) break;  // end of stream, or a read error: keep what arrived
  }
  pipe.reset();
  co_return truncated;
}

namespace {

awaitable<error_code> feed(std::optional<stream_descriptor>& pipe, const std::optional<std::string>& input) {
  co_await asio::this_coro::throw_if_cancelled(false);
  error_code failed;
  if (!pipe) co_return failed;
  if (input) co_await asio::async_write(*pipe, asio::buffer(*input), asio::redirect_error(asio::use_awaitable, failed));
  pipe.reset();
  co_return failed;
}

}  // namespace

awaitable<Result<Output>> Child::collect(CollectOptions options) {
  if (options.input && !in_) co_return std::unexpected(os_error(EBADF));
  Output output;
  auto all = [&]() -> awaitable<Result<void>> {
    auto [out_cut, err_cut, input_error, exited] =
        co_await (read_to_end(out_, output.out, options.limit) && read_to_end(err_, output.err, options.limit) &&
                  feed(in_, options.input) && await_exit());
    output.input_error = input_error;
    output.out_truncated = out_cut;
    output.err_truncated = err_cut;
    co_return exited;
  };
  bool timed_out = false;
  if (options.timeout) {
    auto ex = co_await asio::this_coro::executor;
    auto done = co_await asio::co_spawn(asio::make_strand(ex), all() || kill_after(*this, *options.timeout),
                                        asio::use_awaitable);
    timed_out = done.index() == 1;
    if (!timed_out) CO_TRY(std::get<0>(done));
  } else {
    CO_TRY(co_await all());
  }
  in_.reset();
  out_.reset();
  err_.reset();
  CO_TRY_ASSIGN(status, co_await wait());
  status.timed_out = timed_out;
  status_ = status;
  output.status = status;
  co_return output;
}

awaitable<error_code> Child::copy_stdout_to(AsyncWriter& writer) {
  if (!out_) co_return error_code(EBADF, boost::system::system_category());
  std::array<char, kChunk> buf;
  while (true) {
    error_code ec;
    std::size_t n = co_await out_->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      if (auto wec = co_await write_all(writer, std::string_view(buf.data(), n))) {
        out_.reset();
        co_return wec;
      }
    }
    if (ec == asio::error::eof) break;
    if (ec) {
      out_.reset();
      co_return ec;
    }
  }
  out_.reset();
  co_return error_code{};
}

void Child::detach(const asio::any_io_executor& ex) && {
  in_.reset();
  out_.reset();
  err_.reset();
  if (pid_ <= 0 || status_) return;
  // The reaper owns the pid and the pidfd; if its executor goes away first, the child is left
  // running and unreaped rather than killed or waited for.
  struct Reaper {
    pid_t pid;
    stream_descriptor pidfd;
  };
  auto reaper =
      std::make_shared<Reaper>(Reaper{std::exchange(pid_, -1), stream_descriptor(ex, std::exchange(pidfd_, -1))});
  asio::co_spawn(
      ex,
      [reaper]() -> awaitable<void> {
        error_code ec;
        co_await reaper->pidfd.async_wait(stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        int st = 0;
        if (!ec) ::waitpid(reaper->pid, &st, 0);
      },
      asio::detached);
}

awaitable<Result<Output>> run(Command cmd, CollectOptions options) {
  if (options.input) cmd.in = Stdio::Pipe;
  CO_TRY_ASSIGN(child, spawn(co_await asio::this_coro::executor, cmd));
  co_return co_await child.collect(std::move(options));
}

Result<pid_t> spawn_detached(const asio::any_io_executor& ex, Command cmd) {
  cmd.group = Group::Session;
  for (Stdio* s : {&cmd.in, &cmd.out, &cmd.err})
    if (*s == Stdio::Pipe) *s = Stdio::Null;
  auto child = TRY(spawn(ex, cmd));
  pid_t pid = child.pid();
  std::move(child).detach(ex);
  return pid;
}


}  // namespace kel_ctrl::proc
