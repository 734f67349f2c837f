/*
 * Runs ssh on a local pseudo-terminal and connects that terminal to queues a session can use.
 * open_ssh_pty_shell looks up the guest's port and address, builds the remote shell line and
 * chooses a key or password command; spawn_on_terminal then starts it. From there four detached
 * tasks on one strand do the work: one writes input and sizes, one reads output, one discards
 * stderr and one waits for the child. They share only the queues and the `end` bell with the
 * handle, so they can outlive it, and dropping the handle is what tells them to stop.
 */
#include "pty_session/pty_shell_ssh.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/redirect_error.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "driver/apple_virt_ssh.hpp"
#include "driver/guest_command.hpp"
#include "proxy/lookups.hpp"
#include "utils/askpass.hpp"
#include "utils/data_dir.hpp"
#include "utils/ssh_identity.hpp"
#include "utils/unicode_text.hpp"

namespace kel_ctrl::pty_shell_ssh {

namespace asio = boost::asio;
using asio::awaitable;
using asio::posix::stream_descriptor;
using boost::system::error_code;
using Size = std::pair<std::uint16_t, std::uint16_t>;
using namespace asio::experimental::awaitable_operators;

namespace {

AppError failed(std::string message) { return AppError::command_execution_failed(std::move(message)); }

void log_failure(const std::exception_ptr& e, std::string_view what) {
  pty_session::log_task_failure(e, fmt::format("pty_shell_ssh: {}", what));
}

// A plain descriptor number with no destructor: whoever receives a Terminal has to close `master`
// or wrap it.
struct Terminal {
  int master = -1;
  std::string slave_path;
};

// A new PTY pair of the given size; the slave is raw (ssh speaks the remote terminal's bytes).
std::expected<Terminal, std::string> open_terminal(std::uint16_t cols, std::uint16_t rows) {
  // O_NOCTTY keeps the terminal from becoming the daemon's own controlling terminal, and O_CLOEXEC
  // keeps this descriptor out of programs started later.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::array<char, 128> name{};
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name.data(), name.size()) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(master);
    return std::unexpected(std::string(std::strerror(e)));
  }
  Terminal t{master, name.data()};
  // Opened just to set the modes and the size, and closed again before returning: a slave
  // descriptor left open here would keep the reader from ever seeing EIO after ssh exits.
  int slave = ::open(t.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    int e = errno;
    ::close(master);
    return std::unexpected(std::string(std::strerror(e)));
  }
  termios tio{};
  if (::tcgetattr(slave, &tio) == 0) {
    ::cfmakeraw(&tio);
    ::tcsetattr(slave, TCSANOW, &tio);
  }
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  ::ioctl(slave, TIOCSWINSZ, &ws);
  ::close(slave);
  return t;
}

// Input and window changes: the one task that writes to the terminal.
awaitable<void> writer_task(stream_descriptor term, QueuePtr<std::string> input, QueuePtr<Size> resize) {
  // One bell serves both queues, so a single wait covers input and resizes alike.
  auto bell = std::make_shared<pty_session::Bell>(co_await asio::this_coro::executor);
  input->watch(bell);
  resize->watch(bell);
  bool input_done = false, resize_done = false;
  // Each pass takes at most one chunk and one size, so a long run of input can't hold back a
  // resize. The loop ends by itself only when both queues are closed and drained.
  while (!(input_done && resize_done)) {
    bool any = false;
    if (!input_done) {
      bool closed = false;
      if (auto chunk = input->try_pop(&closed)) {
        any = true;
        error_code ec;
        co_await asio::async_write(term, asio::buffer(*chunk), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          spdlog::debug("pty_shell_ssh: stdin write closed: {}", ec.message());
          break;
        }
      } else if (closed) {
        input_done = true;
      }
    }
    if (!resize_done) {
      bool closed = false;
      if (auto size = resize->try_pop(&closed)) {
        any = true;
        winsize ws{};
        ws.ws_col = size->first;
        ws.ws_row = size->second;
        // The kernel tells the terminal's foreground group (ssh), which forwards the change.
        if (::ioctl(term.native_handle(), TIOCSWINSZ, &ws) != 0) {
          spdlog::debug("pty_shell_ssh: resize write closed: {}", std::strerror(errno));
          break;
        }
      } else if (closed) {
        resize_done = true;
      }
    }
    // Sleeps only after a pass that found nothing. The bell stores a single ring, so several
    // pushes may leave just one wake-up, and waiting after each item could strand the rest.
    if (!any && !(input_done && resize_done)) co_await bell->wait();
  }
  // After a failed write the queues may still be open; closing them makes producers get Closed
  // instead of filling a queue nobody reads.
  input->close();
  resize->close();
}

// Terminal output in chunks of at most 8192 bytes; the queue closes after the last one (EIO:
// every holder of the slave is gone).
awaitable<void> reader_task(stream_descriptor term, QueuePtr<std::string> output) {
  std::array<char, kOutputChunk> buf{};
  for (;;) {
    error_code ec;
    std::size_t n = co_await term.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // Bytes are passed on before the error is looked at, so data that arrives together with an
    // error isn't lost.
    if (n > 0) {
      // While the output queue is full this waits and the terminal goes unread, which in time
      // blocks ssh: a slow consumer slows the shell instead of growing memory. False means the
      // queue was closed, for instance by the handle's destructor.
      if (!co_await output->push(std::string(buf.data(), n))) break;
    }
    if (ec) {
      if (ec != asio::error::eof && ec.value() != EIO)
        spdlog::warn("pty_shell_ssh: stdout read error: {}", ec.message());
      break;
    }
  }
  output->close();
}

// ssh's own complaints are not forwarded; they are read so that ssh never blocks on them.
awaitable<void> drain_task(stream_descriptor err) {
  std::array<char, 4096> buf{};
  for (;;) {
    error_code ec;
    co_await err.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

// Reaps the child and reports its code; a handle dropped first kills it (then nothing is
// reported).
awaitable<void> waiter_task(proc::Child child, QueuePtr<int> exit, std::shared_ptr<pty_session::Bell> end) {
  // Whichever finishes first cancels the other; index 0 is the child's own end, index 1 the bell
  // rung by the handle's destructor.
  auto ended = co_await (child.wait() || end->wait());
  if (ended.index() == 0) {
    auto& status = std::get<0>(ended);
    // Stays -1 when the wait itself fails, so a consumer sees the same code for that as for an end
    // without an exit code.
    int code = -1;
    if (!status) spdlog::warn("pty_shell_ssh: wait error: {}", status.error().message());
    else code = status->code_or(-1);
    (void)exit->try_push(code);
  } else {
    // The kill is followed by a second wait, so the killed process is reaped and doesn't stay
    // behind as a zombie.
    child.kill();
    (void)co_await child.wait();
  }
  exit->close();
}

}  // namespace

PtyShellHandle::PtyShellHandle(QueuePtr<std::string> stdin_q, QueuePtr<std::string> output_q, QueuePtr<Size> resize_q,
                               QueuePtr<int> exit_q, std::shared_ptr<pty_session::Bell> end)
    : stdin(std::move(stdin_q)),
      output(std::move(output_q)),
      resize(std::move(resize_q)),
      exit(std::move(exit_q)),
      end_(std::move(end)) {}

// Doesn't wait for the tasks, which hold their own references to the queues and the bell. Closing
// `output` releases a reader stuck on a full queue, and closing `stdin` and `resize` lets the
// writer finish. The bell keeps its ring, so the waiter notices it even if it hasn't begun to
// wait.
PtyShellHandle::~PtyShellHandle() {
  if (!end_) return;  // moved from
  if (stdin) stdin->close();
  if (output) output->close();
  if (resize) resize->close();
  if (exit) exit->close();
  end_->ring();
}

SpawnSettings default_settings(std::string_view sandbox_id) {
  SpawnSettings s;
  s.key_path = ssh_identity::tovvm_key_path();
  s.password = utils::guest_login_password();
  // Without a data directory both the file and the alias stay unset, and ssh_base_args then takes
  // its branch without a per-sandbox file.
  if (auto dir = utils::get_tovu_data_dir()) {
    s.known_hosts = *dir / "sandboxes" / std::string(sandbox_id) / "known_hosts";
    s.host_key_alias = driver::apple_virt_ssh::host_key_alias(sandbox_id);
  }
  return s;
}

namespace {
// The error_code overload makes a path that can't be examined count as absent instead of throwing.
bool key_present(const std::filesystem::path& key) {
  std::error_code ec;
  return !key.empty() && std::filesystem::exists(key, ec);
}
}  // namespace

// The "user@host" target is always the last element. ssh_command and sshpass_command rely on this:
// they take it off, add their own options and put it back ahead of the remote command, so anything
// appended after it here would break both.
std::vector<std::string> ssh_base_args(const std::string& host, std::uint16_t port, const std::string& user,
                                       const SpawnSettings& settings) {
  std::vector<std::string> a;
  if (settings.known_hosts) {
    // Trust on first use, per sandbox: a later different key is refused.
    a.insert(a.end(), {"-o", "StrictHostKeyChecking=accept-new", "-o", "UserKnownHostsFile=" + settings.known_hosts->string()});
    // Host keys are filed under the alias instead of the address, so a guest that comes back on
    // another address or port is still matched with its recorded key.
    if (settings.host_key_alias) a.insert(a.end(), {"-o", "HostKeyAlias=" + *settings.host_key_alias});
  } else {
    a.insert(a.end(), {"-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null"});
  }
  a.insert(a.end(), {"-o", "ConnectTimeout=5", "-o", "LogLevel=ERROR", "-p", std::to_string(port)});
  if (key_present(settings.key_path))
    a.insert(a.end(), {"-i", utils::utf8_lossy(settings.key_path.string()), "-o", "IdentitiesOnly=yes"});
  a.push_back(fmt::format("{}@{}", user, host));
  return a;
}

// Names in `env` are inserted as they are, so they must already be valid shell names; only values
// and the directory are quoted. The parts are joined with "; ", so a failing step doesn't stop the
// later ones, and a `cwd` that can't be entered leaves the shell in its starting directory.
std::string build_remote_command(std::uint16_t cols, std::uint16_t rows, const EnvPairs& env,
                                 const std::optional<std::string>& cwd) {
  std::vector<std::string> parts;
  parts.push_back(fmt::format("stty cols {} rows {} 2>/dev/null || true", cols, rows));
  // ssh copies the local terminal's modes to the remote one, and the local one is raw; this brings
  // back echo, line editing and newline translation for the user.
  parts.push_back("stty sane opost onlcr icrnl echo 2>/dev/null || true");
  for (const auto& [k, v] : env) parts.push_back(fmt::format("export {}={}", k, driver::shell_quote(v)));
  if (cwd) parts.push_back(fmt::format("cd {} 2>/dev/null || true", driver::shell_quote(*cwd)));
  // exec replaces the outer shell, so the exit status of bash is what ssh returns and what the
  // waiter reports.
  parts.push_back("exec bash -i");
  return fmt::format("{}", fmt::join(parts, "; "));
}

proc::Command ssh_command(const std::string& host, std::uint16_t port, const std::string& user,
                          const std::string& remote, const SpawnSettings& settings) {
  proc::Command c{.program = settings.ssh_program, .inherit_env = true};
  c.args = ssh_base_args(host, port, user, settings);
  auto target = std::move(c.args.back());
  c.args.pop_back();
  // BatchMode makes ssh fail instead of prompting for a password or passphrase. -tt forces a
  // remote terminal, which ssh wouldn't allocate by itself when given a command.
  c.args.insert(c.args.end(), {"-o", "BatchMode=yes", "-tt", std::move(target), remote});
  return c;
}

proc::Command sshpass_command(const std::string& host, std::uint16_t port, const std::string& user,
                              const std::string& remote, const SpawnSettings& settings) {
  proc::Command c{.program = settings.sshpass_program, .inherit_env = true};
  // -e tells sshpass to take the password from SSHPASS. What follows is the ssh program and its
  // arguments, so their order matters.
  c.args = {"-e", settings.ssh_program};
  auto base = ssh_base_args(host, port, user, settings);
  auto target = std::move(base.back());
  base.pop_back();
  c.args.insert(c.args.end(), base.begin(), base.end());
  // BatchMode is left out here because it would suppress the very prompt that sshpass answers.
  // Turning public keys off makes ssh go straight to the password.
  c.args.insert(c.args.end(), {"-o", "PreferredAuthentications=password", "-o", "PubkeyAuthentication=no", "-tt",
                               std::move(target), remote});
  // Only in this child's environment: never on a command line.
  c.env.emplace_back("SSHPASS", settings.password);
  return c;
}

// Everything that can fail comes before the first co_spawn, so an error return leaves no task
// running.
Result<PtyShellHandle> spawn_on_terminal(const asio::any_io_executor& ex, proc::Command command,
                                         const SpawnSettings& settings) {
  auto term = open_terminal(settings.cols, settings.rows);
  if (!term) return std::unexpected(failed(term.error()));
  // Owns the master from here on, so the error returns below close it; `dup` has no owner yet and
  // is closed by hand.
  stream_descriptor master(ex, term->master);
  // The writer and the reader each own a descriptor for the same terminal, so the writer can
  // finish and close its own while output is still being read.
  int dup = ::fcntl(term->master, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return std::unexpected(failed(std::strerror(errno)));
  command.terminal = term->slave_path;
  command.err = proc::Stdio::Pipe;
  auto strand = asio::make_strand(ex);
  auto child = proc::spawn(strand, command);
  if (!child) {
    ::close(dup);
    return std::unexpected(child.error());
  }
  auto input = pty_session::make_queue<std::string>(strand, kStdinCapacity);
  auto output = pty_session::make_queue<std::string>(strand, kOutputCapacity);
  auto resize = pty_session::make_queue<Size>(strand, kResizeCapacity);
  // One slot is enough: the waiter pushes at most one code.
  auto exit = pty_session::make_queue<int>(strand, 1);
  auto end = std::make_shared<pty_session::Bell>(strand);
  // release() gives up the descriptor without closing it, so that it can be wrapped again on the
  // strand where the tasks run.
  stream_descriptor write_end(strand, master.release());
  stream_descriptor read_end(strand, dup);
  // Has to be taken out before the child moves into waiter_task.
  std::optional<stream_descriptor> err = std::move(child->stderr_pipe());
  child->stderr_pipe().reset();
  asio::co_spawn(strand, writer_task(std::move(write_end), input, resize),
                 [](std::exception_ptr e) { log_failure(e, "writer"); });
  asio::co_spawn(strand, reader_task(std::move(read_end), output), [](std::exception_ptr e) { log_failure(e, "reader"); });
  if (err) asio::co_spawn(strand, drain_task(std::move(*err)), [](std::exception_ptr e) { log_failure(e, "stderr"); });
  asio::co_spawn(strand, waiter_task(std::move(*child), exit, end), [](std::exception_ptr e) { log_failure(e, "waiter"); });
  return PtyShellHandle(std::move(input), std::move(output), std::move(resize), std::move(exit), std::move(end));
}

// The exit code of the probe is ignored: a program that starts and can be waited for counts as
// available, and a failed start means it isn't.
awaitable<bool> sshpass_available(const SpawnSettings& settings) {
  proc::Command probe{.program = settings.sshpass_program, .args = {"-V"}, .inherit_env = true,
                      .in = proc::Stdio::Null, .out = proc::Stdio::Null, .err = proc::Stdio::Null};
  auto ex = co_await asio::this_coro::executor;
  auto child = proc::spawn(ex, probe);
  if (!child) co_return false;
  auto status = co_await child->wait();
  co_return status.has_value();
}

awaitable<Result<PtyShellHandle>> open_ssh_pty_shell(sandbox::SandboxManager manager, std::string sandbox_id,
                                                     std::uint16_t cols, std::uint16_t rows, EnvPairs env,
                                                     std::optional<std::string> cwd, SpawnSettings settings) {
  CO_TRY_ASSIGN(port, co_await proxy::get_ssh_port(manager, sandbox_id));
  std::string host = co_await proxy::get_sandbox_ip(manager, sandbox_id);
  const bool have_sshpass = co_await sshpass_available(settings);
  const std::string remote = build_remote_command(cols, rows, env, cwd);
  // The same size goes to the local terminal and to the stty call in `remote`, so both ends agree
  // from the start.
  settings.cols = cols;
  settings.rows = rows;
  const std::string user(kGuestUser);
  proc::Command command;
  // A key wins over the password even when sshpass is installed.
  if (key_present(settings.key_path)) {
    command = ssh_command(host, port, user, remote, settings);
  } else if (have_sshpass) {
    command = sshpass_command(host, port, user, remote, settings);
  } else {
    co_return std::unexpected(
        failed(fmt::format("no SSH key provisioned and sshpass not installed; cannot open shell for {}", sandbox_id)));
  }
  // Read before `command` is moved away; it only selects the wording of the error.
  const bool password = command.program == settings.sshpass_program;
  auto ex = co_await asio::this_coro::executor;
  auto handle = spawn_on_terminal(ex, std::move(command), settings);
  if (!handle) {
    co_return std::unexpected(
        failed(fmt::format("{}: {}", password ? "spawn sshpass" : "spawn ssh", handle.error().message())));
  }
  co_return std::move(*handle);
}

awaitable<Result<PtyShellHandle>> open_ssh_pty_shell(sandbox::SandboxManager manager, std::string sandbox_id,
                                                     std::uint16_t cols, std::uint16_t rows, EnvPairs env,
                                                     std::optional<std::string> cwd) {
  // A separate statement because `sandbox_id` is moved in the call below, where the order of
  // evaluating arguments isn't fixed.
  auto settings = default_settings(sandbox_id);
  co_return co_await open_ssh_pty_shell(std::move(manager), std::move(sandbox_id), cols, rows, std::move(env),
                                        std::move(cwd), std::move(settings));
}

}  // namespace kel_ctrl::pty_shell_ssh
