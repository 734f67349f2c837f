#include "driver/sandbox_exec.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <array>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "models/records.hpp"
#include "utils/data_dir.hpp"
#include "utils/debug_quote.hpp"
#include "utils/read_file.hpp"
#include "utils/unicode_text.hpp"

namespace kel_ctrl::driver {
namespace fs = std::filesystem;
using models::ExecuteCommandResponse;
using models::MountConfig;
using models::SandboxType;

namespace {

constexpr std::string_view kProgram = "sandbox-exec";
constexpr std::string_view kProfileName = "sandbox.sb";
constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";
// How long the start command's leader may take to notice its group is gone before it is killed too.
constexpr std::chrono::milliseconds kLeaderGrace{2000};
// How long the kept confinement may take to be set up.
constexpr std::chrono::seconds kKeeperStart{30};
// sandbox-exec's exit code for a confinement it could not set up or join (EX_CONFIG).
constexpr int kSandboxExecConfigError = 78;

std::string interpreter(SandboxType t) {
  switch (t) {
    case SandboxType::Python: return "python3";
    case SandboxType::Node: return "node";
    default: return "sh";
  }
}

// The interpreter's option that runs a program given as text.
std::string inline_program_option(SandboxType t) { return t == SandboxType::Node ? "-e" : "-c"; }

bool profile_safe(std::string_view path) {
  if (!utils::is_valid_utf8(path)) return false;
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// A literal path inside `#"^...")`: every regular-expression character and the quote escaped.
std::string regex_literal(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (std::strchr("\\.^$*+?()[]{}|\"", c) != nullptr) out += '\\';
    out += c;
  }
  return out;
}

// A path inside `(subpath "...")`.
std::string string_literal(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

AppError unsafe_path(std::string_view path) {
  return AppError::command_execution_failed(
      fmt::format("path {} cannot be written into a sandbox profile", utils::debug_quoted(path)));
}

// The daemon's data folders as the file system names them, so a symbolic link or a relative
// KEL_DATA_DIR cannot leave the real folder readable.
std::vector<std::string> hidden_dirs() {
  std::vector<fs::path> candidates;
  if (auto data = utils::get_tovu_data_dir()) candidates.push_back(*data);
  if (auto home = utils::home_dir()) candidates.push_back(*home / ".tovu");
  std::vector<std::string> dirs;
  for (const auto& c : candidates) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(c, ec), ec);
    if (ec || p.empty()) p = fs::absolute(c, ec).lexically_normal();
    std::string text = p.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    if (std::find(dirs.begin(), dirs.end(), text) == dirs.end()) dirs.push_back(std::move(text));
  }
  return dirs;
}

std::string env_or(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

AppError write_failure(std::string_view what) {
  return AppError::command_execution_failed(fmt::format("Failed to write sandbox profile: {}", what));
}

Result<void> write_file_replacing(const fs::path& target, std::string_view text) {
  std::string tmp = target.string() + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return std::unexpected(write_failure(std::strerror(errno)));
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(write_failure(std::strerror(err)));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 || ::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(write_failure(std::strerror(err)));
  }
  return {};
}

ExecuteCommandResponse to_response(const proc::Output& out) {
  ExecuteCommandResponse r;
  r.stdout = utils::utf8_lossy(out.out);
  r.stderr = utils::utf8_lossy(out.err);
  if (!r.stdout.empty() && !r.stderr.empty()) {
    r.output = r.stdout + "\n" + r.stderr;
  } else {
    r.output = r.stdout.empty() ? r.stderr : r.stdout;
  }
  r.exit_code = out.status.code_or(1);
  return r;
}

// Length of one shell word made of single-quoted parts and backslash escapes, from `pos`.
std::size_t shell_word_end(std::string_view text, std::size_t pos) {
  while (pos < text.size() && text[pos] != ' ') {
    if (text[pos] == '\'') {
      auto close = text.find('\'', pos + 1);
      if (close == std::string_view::npos) return text.size();
      pos = close + 1;
    } else if (text[pos] == '\\' && pos + 1 < text.size()) {
      pos += 2;
    } else {
      ++pos;
    }
  }
  return pos;
}

// The parent of `pid`, from /proc/<pid>/stat; -1 when it cannot be read.
pid_t parent_of(pid_t pid) {
  // Plain reads: a process reaped while its stat is read fails the read (ESRCH), which a
  // stream would throw from.
  auto read = utils::read_file_bytes("/proc/" + std::to_string(pid) + "/stat");
  if (!read) return -1;
  const std::string& stat = *read;
  auto paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  char state = 0;
  long ppid = -1;
  if (std::sscanf(stat.c_str() + paren + 1, " %c %ld", &state, &ppid) != 2) return -1;
  return static_cast<pid_t>(ppid);
}

// SIGKILL to the children of `leader` (the sandbox-exec process). For a confinement of its own
// that child is bwrap, whose end takes the PID namespace's init and with it every process of
// the namespace; for a command that joined a kept confinement it is the command. The leader then reaps
// and exits, so nothing is left for the system's init to collect. Each pid is checked through
// a pidfd, so a reused pid is spared.
void kill_children(pid_t leader) {
  std::ifstream in(fmt::format("/proc/{0}/task/{0}/children", leader));
  long pid = 0;
  while (in >> pid) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) continue;
    if (parent_of(static_cast<pid_t>(pid)) == leader) ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    ::close(fd);
  }
}

}  // namespace

std::string loggable_start_command(std::string_view command) {
  constexpr std::string_view kEnv = "env ";
  if (!command.starts_with(kEnv)) return std::string(command);
  std::string out(kEnv);
  std::size_t pos = kEnv.size();
  while (pos < command.size()) {
    auto eq = command.find('=', pos);
    auto space = command.find(' ', pos);
    if (eq == std::string_view::npos || eq > space || !models::is_valid_env_name(command.substr(pos, eq - pos))) break;
    out += command.substr(pos, eq - pos);
    out += "=<redacted>";
    pos = shell_word_end(command, eq + 1);
    while (pos < command.size() && command[pos] == ' ') {
      out += ' ';
      ++pos;
    }
  }
  out += command.substr(pos);
  return out;
}

Task<std::unique_ptr<VmHandle>> SandboxExecBackend::create_sandbox(const CreateParams& params) const {
  CO_TRY_ASSIGN(handle, SandboxExecHandle::create(params));
  co_return std::unique_ptr<VmHandle>(std::move(handle));
}

Result<std::unique_ptr<SandboxExecHandle>> SandboxExecHandle::create(const CreateParams& params) {
  auto failed = [](std::string_view why) {
    return std::unexpected(AppError::sandbox_creation_failed(fmt::format("Failed to create temp dir: {}", why)));
  };
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return failed(ec.message());
  std::string pattern = (base / "tovu-sbexec-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return failed(std::strerror(errno));
  // From here the handle owns the folder and removes it on every path.
  std::unique_ptr<SandboxExecHandle> handle(new SandboxExecHandle(params, pattern));
  for (const auto& dir : {handle->home_dir(), handle->tmp_dir()}) {
    if (::mkdir(dir.c_str(), 0700) != 0) return failed(std::strerror(errno));
  }
  return handle;
}

SandboxExecHandle::SandboxExecHandle(const CreateParams& params, fs::path temp_dir)
    : id_(params.id),
      sandbox_type_(params.sandbox_type),
      start_command_(params.start_command),
      temp_dir_(std::move(temp_dir)),
      mounts_(params.mounts) {}

SandboxExecHandle::~SandboxExecHandle() {
  // The start command may still be writing into the folder. The kept confinement dies with
  // its keeper.
  start_child_.reset();
  if (keeper_) {
    kill_children(keeper_->pid);
    ::syscall(SYS_pidfd_send_signal, keeper_->pidfd, SIGKILL, nullptr, 0);
    ::waitpid(keeper_->pid, nullptr, 0);
    ::close(keeper_->pidfd);
  }
  std::error_code ec;
  fs::remove_all(temp_dir_, ec);
}

std::vector<MountConfig> SandboxExecHandle::mounts() const {
  std::lock_guard lock(mu_);
  return mounts_;
}

void SandboxExecHandle::add_mount(MountConfig mount) {
  std::lock_guard lock(mu_);
  mounts_.push_back(std::move(mount));
}

Result<std::string> SandboxExecHandle::generate_sandbox_profile() const {
  std::string text =
      "(version 1)\n"
      "(deny default)\n"
      "(allow file-read*)\n"
      "(allow process*)\n"
      "(allow network*)\n";
  for (const auto& dir : hidden_dirs()) {
    if (!profile_safe(dir)) return std::unexpected(unsafe_path(dir));
    text += fmt::format("(deny file-read* (subpath \"{}\"))\n", string_literal(dir));
  }
  // Allowances come after the denials: a mount inside a hidden folder stays reachable.
  auto allow = [&text](std::string_view path, bool writable) -> Result<void> {
    if (!profile_safe(path)) return std::unexpected(unsafe_path(path));
    text += fmt::format("(allow file-read* (regex #\"^{}\"))\n", regex_literal(path));
    if (writable) text += fmt::format("(allow file-write* (regex #\"^{}\"))\n", regex_literal(path));
    return {};
  };
  // Commands run on the host, so a mount is reached at its host path.
  for (const auto& m : mounts()) TRY(allow(m.host_path, !m.read_only));
  // The profile itself sits in temp_dir, outside what the sandbox may write.
  if (utils::is_valid_utf8(temp_dir_.string())) {
    for (const auto& dir : {home_dir(), tmp_dir()}) TRY(allow(dir.string(), true));
  }
  return text;
}

proc::Command SandboxExecHandle::sandboxed(const std::string& profile, std::vector<std::string> args,
                                           const EnvList& extra) const {
  proc::Command cmd;
  cmd.program = std::string(kProgram);
  cmd.args = {"-f", profile};
  cmd.args.insert(cmd.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  // Nothing of the daemon's environment but the search path reaches sandboxed code.
  cmd.env = {{"PATH", env_or("PATH", kDefaultPath)},
             {"HOME", home_dir().string()},
             {"TMPDIR", tmp_dir().string()},
             {"LANG", env_or("LANG", "C.UTF-8")}};
  cmd.env.insert(cmd.env.end(), extra.begin(), extra.end());
  return cmd;
}

Result<proc::Command> SandboxExecHandle::confined(std::vector<std::string> program, const EnvList& extra,
                                                  pid_t* joined) {
  auto text = generate_sandbox_profile();
  if (!text) return std::unexpected(write_failure(text.error().text()));
  const std::string profile = (temp_dir_ / kProfileName).string();
  {
    std::lock_guard lock(mu_);
    reap_ended_keeper_locked();
    if (keeper_ && keeper_profile_ == *text) {
      if (joined) *joined = keeper_->pid;
      program.insert(program.begin(), {"-j", std::to_string(keeper_->pid)});
      return sandboxed(profile, std::move(program), extra);
    }
  }
  TRY(write_file_replacing(profile, *text));
  return sandboxed(profile, std::move(program), extra);
}

void SandboxExecHandle::reap_ended_keeper_locked() {
  if (keeper_ && ::waitpid(keeper_->pid, nullptr, WNOHANG) == keeper_->pid) {
    ::close(keeper_->pidfd);
    keeper_.reset();
  }
}

boost::asio::awaitable<void> SandboxExecHandle::forget_keeper(pid_t pid) {
  std::optional<Keeper> gone;
  {
    std::lock_guard lock(mu_);
    if (keeper_ && keeper_->pid == pid) gone.swap(keeper_);
  }
  if (gone) co_await end_keeper(*gone);
}

namespace {
// What sandbox-exec answers, before it runs anything, when the confinement a command was to join
// has gone (its keeper or init killed from outside, a moment before the keeper could be reaped).
bool refused_as_ended(const proc::Output& out, pid_t keeper) {
  return out.status.code == kSandboxExecConfigError &&
         out.err == fmt::format("sandbox-exec: the confinement kept by {} has ended\n", keeper);
}
}  // namespace

Task<ExecuteCommandResponse> SandboxExecHandle::run(std::string command, EnvList extra) {
  std::vector<std::string> program{interpreter(sandbox_type_), inline_program_option(sandbox_type_), std::move(command)};
  pid_t joined = 0;
  CO_TRY_ASSIGN(cmd, confined(program, extra, &joined));
  auto out = co_await commands_.run(std::move(cmd));
  if (out && joined > 0 && refused_as_ended(*out, joined)) {
    // Nothing ran: the command runs in a confinement of its own, as all commands from now on.
    co_await forget_keeper(joined);
    CO_TRY_ASSIGN(again, confined(std::move(program), extra));
    out = co_await commands_.run(std::move(again));
  }
  if (!out) {
    co_return std::unexpected(AppError::command_execution_failed(
        fmt::format("Failed to execute sandboxed command: {}", out.error().text())));
  }
  co_return to_response(*out);
}

Task<ExecuteCommandResponse> SandboxExecHandle::execute(std::string command) { return run(std::move(command), {}); }

Task<ExecuteCommandResponse> SandboxExecHandle::execute_with_env(std::string command, EnvList env) {
  if (sandbox_type_ == SandboxType::Shell) return VmHandle::execute_with_env(std::move(command), std::move(env));
  for (const auto& [name, value] : env) {
    if (!models::is_valid_env_name(name)) {
      return [](std::string name) -> Task<ExecuteCommandResponse> {
        co_return std::unexpected(AppError::invalid_request(fmt::format("Invalid environment variable name: {}", name)));
      }(name);
    }
  }
  return run(std::move(command), std::move(env));
}

Task<void> SandboxExecHandle::start() {
  if (running_.exchange(true)) co_return ok();
  co_await keep_confinement();
  if (!start_command_ || start_command_->empty()) co_return ok();
  spdlog::info("SandboxExec: executing start_command: {}", loggable_start_command(*start_command_));
  auto ex = co_await boost::asio::this_coro::executor;
  auto child = spawn_start_command(ex);
  if (!child) {
    spdlog::warn("SandboxExec: start_command of {} did not start: {}", id_, child.error().message());
    co_return ok();
  }
  std::lock_guard lock(mu_);
  start_child_ = std::move(*child);
  co_return ok();
}

boost::asio::awaitable<void> SandboxExecHandle::keep_confinement() {
  using namespace boost::asio::experimental::awaitable_operators;
  auto text = generate_sandbox_profile();
  if (!text) {
    spdlog::warn("SandboxExec: no kept confinement for {}: {}", id_, text.error().text());
    co_return;
  }
  const fs::path profile = temp_dir_ / kProfileName;
  if (auto written = write_file_replacing(profile, *text); !written) {
    spdlog::warn("SandboxExec: no kept confinement for {}: {}", id_, written.error().text());
    co_return;
  }
  auto cmd = sandboxed(profile.string(), {"-k"}, {});
  // The keeper lives until its init is killed or the daemon ends; it says "ready" once set up.
  cmd.err = proc::Stdio::Null;
  auto ex = co_await boost::asio::this_coro::executor;
  auto child = proc::spawn(ex, cmd);
  if (!child) {
    spdlog::warn("SandboxExec: no kept confinement for {}: {}", id_, child.error().text());
    co_return;
  }
  std::array<char, 6> ready{};
  boost::system::error_code ec;
  boost::asio::steady_timer timer(ex, kKeeperStart);
  auto done = co_await (boost::asio::async_read(*child->stdout_pipe(), boost::asio::buffer(ready),
                                                boost::asio::redirect_error(boost::asio::use_awaitable, ec)) ||
                        timer.async_wait(boost::asio::use_awaitable));
  if (done.index() != 0 || ec || std::string_view(ready.data(), ready.size()) != "ready\n") {
    spdlog::warn("SandboxExec: no kept confinement for {}: it did not get ready", id_);
    co_await end_confined(std::move(*child));
    co_return;
  }
  auto [pid, pidfd] = std::move(*child).release();
  std::optional<Keeper> old;
  {
    std::lock_guard lock(mu_);
    old.swap(keeper_);
    keeper_ = Keeper{pid, pidfd};
    keeper_profile_ = std::move(*text);
  }
  if (old) co_await end_keeper(*old);
}

Result<proc::Child> SandboxExecHandle::spawn_start_command(const boost::asio::any_io_executor& ex) {
  // The start command is shell text whatever the sandbox's interpreter.
  auto cmd = TRY(confined({"sh", "-c", *start_command_}, {}));
  cmd.out = cmd.err = proc::Stdio::Null;
  return proc::spawn(ex, cmd);
}

boost::asio::awaitable<void> SandboxExecHandle::end_confined(proc::Child child) {
  kill_children(child.pid());
  (void)co_await child.wait_for(kLeaderGrace);
}

boost::asio::awaitable<void> SandboxExecHandle::end_keeper(Keeper keeper) {
  using namespace boost::asio::experimental::awaitable_operators;
  kill_children(keeper.pid);
  auto ex = co_await boost::asio::this_coro::executor;
  // The pidfd turns readable when the keeper has exited.
  boost::asio::posix::stream_descriptor exited(ex, keeper.pidfd);
  boost::asio::steady_timer timer(ex, kLeaderGrace);
  boost::system::error_code ec;
  auto done = co_await (exited.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                          boost::asio::redirect_error(boost::asio::use_awaitable, ec)) ||
                        timer.async_wait(boost::asio::use_awaitable));
  if (done.index() != 0) ::syscall(SYS_pidfd_send_signal, keeper.pidfd, SIGKILL, nullptr, 0);
  ::waitpid(keeper.pid, nullptr, 0);
}

boost::asio::awaitable<void> SandboxExecHandle::end_start_command() {
  std::optional<proc::Child> child;
  {
    std::lock_guard lock(mu_);
    child.swap(start_child_);
  }
  if (child) co_await end_confined(std::move(*child));
}

boost::asio::awaitable<void> SandboxExecHandle::end_kept_confinement() {
  std::optional<Keeper> keeper;
  {
    std::lock_guard lock(mu_);
    keeper.swap(keeper_);
  }
  if (keeper) co_await end_keeper(*keeper);
}

Task<void> SandboxExecHandle::stop() {
  running_ = false;
  // The kept confinement first: its end takes every joined process with it at once. Commands
  // in a confinement of their own end with their group.
  co_await end_kept_confinement();
  commands_.kill_all();
  co_await end_start_command();
  co_return ok();
}

Task<void> SandboxExecHandle::destroy() { return stop(); }

Task<void> SandboxExecHandle::run_interactive_shell(std::optional<std::string> working_dir) {
  CO_TRY_ASSIGN(cmd, confined({"sh", "-i"}, {}));
  cmd.in = cmd.out = cmd.err = proc::Stdio::Inherit;
  cmd.group = proc::Group::Inherit;  // the shell takes the caller's terminal
  if (working_dir) {
    for (const auto& m : mounts()) {
      if (m.sandbox_path == *working_dir) {
        cmd.cwd = m.host_path;
        break;
      }
    }
  }
  auto child = proc::spawn(co_await boost::asio::this_coro::executor, cmd);
  if (!child) {
    co_return std::unexpected(
        AppError::command_execution_failed(fmt::format("Failed to spawn sandbox-exec shell: {}", child.error().text())));
  }
  auto status = co_await child->wait();
  if (!status) {
    co_return std::unexpected(
        AppError::command_execution_failed(fmt::format("Failed to wait for sandbox-exec shell: {}", status.error().text())));
  }
  co_return ok();
}

boost::asio::awaitable<VmMetrics> SandboxExecHandle::get_metrics() {
  // Every request routed to the sandbox asks: when another thread is at this housekeeping, or
  // holds the lock for a moment, it is left to that thread or to the next caller instead of
  // making the request wait. It looks at most once a second: a system call for each forwarded
  // request is a tenth of what the forward costs, and a command checks the keeper itself.
  if (std::unique_lock lock(mu_, std::try_to_lock); lock.owns_lock()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_reap_) {
      next_reap_ = now + std::chrono::seconds(1);
      // Reap a start command that ended by itself; the sandbox still runs commands on demand.
      if (start_child_) {
        auto ended = start_child_->try_wait();
        if (!ended || *ended) start_child_.reset();
      }
      reap_ended_keeper_locked();
    }
  }
  co_return VmMetrics{.running = running_.load()};
}

}  // namespace kel_ctrl::driver
