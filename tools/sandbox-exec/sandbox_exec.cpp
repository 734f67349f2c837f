// Linux stand-in for macOS sandbox-exec: runs a program confined as a profile file says.
//
//   sandbox-exec -f PROFILE PROGRAM [ARGS...]          a confinement of its own for PROGRAM
//   sandbox-exec -f PROFILE -k                          keeps a confinement: prints a line once it
//                                                       is set up, lasts until its init is killed
//                                                       (which ends the namespace) or its parent dies
//   sandbox-exec -f PROFILE -j PID PROGRAM [ARGS...]    PROGRAM joins the confinement kept by
//                                                       PID (the process started with -k)
// What a program started with -j leaves running stays in the kept confinement until it ends;
// nothing of it outlives the confinement.
//
// The profile is the small subset of the sandbox profile language that our back end writes,
// one rule a line:
//   (version 1)
//   (deny default)                      everything below is an allowance on top of nothing
//   (allow file-read*)                  the host file system is readable (always read-only)
//   (allow process*)                    running programs (required)
//   (allow network*)                    share the host network; without it the program has none
//   (allow file-read* (regex #"^P"))    P stays readable (even inside a denied folder)
//   (allow file-write* (regex #"^P"))   P is writable
//   (deny file-read* (subpath "P"))     P and everything below it is hidden
// P in a regex is a literal path whose regular-expression characters are escaped with a
// backslash; in a subpath it is a string with \\ and \" escapes. Any other rule (a blanket
// `(allow file-write*)` too) is refused, so a profile this tool does not understand never runs
// anything unconfined.
//
// Confinement is bubblewrap: read-only root, fresh /dev, /proc and PID namespace, writable only
// where allowed, hidden folders masked by an empty tmpfs, all capabilities dropped, its own
// session (no controlling terminal to inject keystrokes into), and it dies with its parent.
// bwrap copies the host's mount tree while it sets up, so a host mount that goes away
// meanwhile (a container stopping) fails that set-up; such a failure is tried again. To tell
// it from the program's own failure, the program starts through this tool's `--started`
// step, which reports the set-up done and hands the program the caller's stderr (bwrap's own
// goes to a pipe until then). The tool is linked statically, so that step costs little.
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "profile.hpp"

namespace {

using sandbox_exec::ProfileError;
using sandbox_exec::Rules;
using sandbox_exec::parse_profile;
using sandbox_exec::repr;

constexpr int kExUsage = 64;
constexpr int kExConfig = 78;
constexpr std::string_view kUsage = "usage: sandbox-exec -f PROFILE PROGRAM [ARGS...]";
constexpr const char* kHeld = "--held";
constexpr const char* kStarted = "--started";
constexpr int kSetupAttempts = 5;

[[noreturn]] void fail(int code, std::string_view message) {
  std::string line = "sandbox-exec: " + std::string(message) + "\n";
  (void)!::write(2, line.data(), line.size());
  ::_exit(code);
}

Rules load_profile(const char* path) {
  auto refuse = [&](const std::string& why) { fail(kExConfig, "cannot use profile " + std::string(path) + ": " + why); };
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  std::string text;
  if (fd >= 0) {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0) fd = -errno - 1000000;  // keeps the error for the message below
        break;
      }
      text.append(buf, static_cast<std::size_t>(n));
    }
    if (fd >= 0) ::close(fd);
  }
  if (fd < 0) {
    int e = fd < -1000000 ? -(fd + 1000000) : errno;
    refuse("[Errno " + std::to_string(e) + "] " + std::strerror(e) + ": " + repr(path));
  }
  Rules rules;
  ProfileError err;
  if (!parse_profile(text, rules, err)) refuse(err.text);
  return rules;
}

bool is_dir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

std::optional<std::string> find_in_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    std::string candidate = (dir.empty() ? "." : dir) + "/" + std::string(name);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::string current_dir() {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return "/";
    buf.resize(buf.size() * 2);
  }
  std::string cwd(buf.data());
  return is_dir(cwd) ? cwd : "/";
}

std::string self_path() {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) fail(kExConfig, "cannot find this program's own path");
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::string absolute(const char* path) {
  if (path[0] == '/') return path;
  return current_dir() + "/" + path;
}

// bwrap's command line for the rules, up to and including the "--" before the program.
std::vector<std::string> bwrap_args(const std::string& bwrap, const Rules& rules) {
  std::vector<std::string> args = {bwrap,           "--ro-bind",    "/",          "/",         "--dev",
                                   "/dev",          "--proc",       "/proc",      "--unshare-pid", "--unshare-ipc",
                                   "--unshare-uts", "--die-with-parent", "--new-session", "--cap-drop", "ALL"};
  if (!rules.network) args.push_back("--unshare-net");
  for (const auto& p : rules.hide) {
    if (is_dir(p)) args.insert(args.end(), {"--tmpfs", p});
  }
  for (const auto& p : rules.read) {
    if (std::find(rules.write.begin(), rules.write.end(), p) == rules.write.end() && exists(p))
      args.insert(args.end(), {"--ro-bind", p, p});
  }
  for (const auto& p : rules.write) {
    if (exists(p)) args.insert(args.end(), {"--bind", p, p});
  }
  args.insert(args.end(), {"--chdir", current_dir(), "--"});
  return args;
}

// The first step inside the confinement: `--started STATUS ERR PROGRAM...`. Says on STATUS that
// bwrap's set-up is done, puts the caller's stderr (ERR) back as fd 2, and runs the program.
[[noreturn]] void started(char** argv) {
  int status = std::atoi(argv[0]);
  int err = std::atoi(argv[1]);
  char** program = argv + 2;
  if (::dup2(err, 2) < 0) ::_exit(1);
  if (err != 2) ::close(err);
  (void)!::write(status, "s", 1);
  ::close(status);
  ::execvp(program[0], program);
  std::string msg = "bwrap: execvp " + std::string(program[0]) + ": " + std::strerror(errno) + "\n";
  (void)!::write(2, msg.data(), msg.size());
  ::_exit(1);
}

// Exits with the code a shell gives for that wait status.
[[noreturn]] void exit_as(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  ::_exit(128 + WTERMSIG(status));
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// A set-up that failed on a mount of the host tree, which a host mount going away explains.
bool mount_setup_failure(const std::string& text) {
  return text.find("bwrap: ") != std::string::npos && text.find("mount") != std::string::npos;
}

struct Attempt {
  bool started = false;
  int status = 0;  // wait status of bwrap
  std::string setup_errors;
};

// One run of bwrap (`prefix` up to its "--") for `program`, from this process, which forwards
// the usual ending signals to it and waits for it.
Attempt attempt(const std::vector<std::string>& prefix, const std::string& self, char** program, int caller_err,
                int signals, const sigset_t& old_mask) {
  int status_pipe[2], err_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    fail(kExConfig, std::string("cannot make a pipe: ") + std::strerror(errno));
  ::fcntl(status_pipe[1], F_SETFD, 0);
  std::vector<std::string> args = prefix;
  args.insert(args.end(), {self, kStarted, std::to_string(status_pipe[1]), std::to_string(caller_err)});
  for (char** p = program; *p != nullptr; ++p) args.emplace_back(*p);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_t child = ::fork();
  if (child < 0) fail(kExConfig, std::string("cannot start bwrap: ") + std::strerror(errno));
  if (child == 0) {
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::getppid() != parent) ::_exit(1);
    ::dup2(err_pipe[1], 2);
    ::execv(argv[0], argv.data());
    std::string msg = "sandbox-exec: cannot run " + args[0] + ": " + std::strerror(errno) + "\n";
    write_all(caller_err, msg);
    ::_exit(kExConfig);
  }
  ::close(status_pipe[1]);
  ::close(err_pipe[1]);
  Attempt out;
  // Only bwrap's own messages and its end wake this process: whether the set-up got as far as
  // the program is read from the status pipe once bwrap has ended.
  pollfd fds[2] = {{err_pipe[0], POLLIN, 0}, {signals, POLLIN, 0}};
  auto take_errors = [&](const char* data, std::size_t n) {
    if (out.setup_errors.size() < 65536) out.setup_errors.append(data, n);
  };
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      fail(kExConfig, std::string("cannot wait for bwrap: ") + std::strerror(errno));
    }
    char buf[4096];
    if (fds[0].revents != 0) {
      ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
      if (n > 0) {
        take_errors(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[0].fd = -1;
      }
    }
    if (fds[1].revents != 0) {
      signalfd_siginfo info{};
      if (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info) &&
          static_cast<int>(info.ssi_signo) != SIGCHLD)
        ::kill(child, static_cast<int>(info.ssi_signo));
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) == child) {
        out.status = status;
        break;
      }
    }
  }
  // What bwrap wrote last is still in its pipe; its other holders ended with it.
  char buf[4096];
  ssize_t n;
  while (fds[0].fd >= 0 && (n = ::read(err_pipe[0], buf, sizeof buf)) > 0) take_errors(buf, static_cast<std::size_t>(n));
  ::fcntl(status_pipe[0], F_SETFL, O_NONBLOCK);
  out.started = ::read(status_pipe[0], buf, 1) == 1;
  ::close(status_pipe[0]);
  ::close(err_pipe[0]);
  return out;
}

// Runs `program` confined by bwrap (`prefix`), trying a set-up that a vanished host mount
// failed again, and exits as bwrap did.
[[noreturn]] void run_confined(const std::vector<std::string>& prefix, char** program) {
  const std::string self = self_path();
  // The caller's stderr, kept open across bwrap for the program.
  int caller_err = ::fcntl(2, F_DUPFD, 3);
  if (caller_err < 0) fail(kExConfig, std::string("cannot keep stderr: ") + std::strerror(errno));
  sigset_t forwarded, old;
  sigemptyset(&forwarded);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&forwarded, s);
  sigprocmask(SIG_BLOCK, &forwarded, &old);
  int signals = ::signalfd(-1, &forwarded, SFD_CLOEXEC);
  if (signals < 0) fail(kExConfig, std::string("cannot watch signals: ") + std::strerror(errno));
  // bwrap killed outright leaves its child, the confinement's init, to die on its own; as
  // subreaper this process gets it and ends only once the whole confinement has.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  Attempt last;
  for (int i = 0; i < kSetupAttempts; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2 << i));
    last = attempt(prefix, self, program, caller_err, signals, old);
    bool retry = !last.started && WIFEXITED(last.status) && WEXITSTATUS(last.status) == 1 &&
                 mount_setup_failure(last.setup_errors);
    if (!retry) break;
  }
  write_all(caller_err, last.setup_errors);
  while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
  }
  exit_as(last.status);
}

std::string bwrap_or_fail() {
  auto bwrap = find_in_path("bwrap");
  if (!bwrap) fail(kExConfig, "bubblewrap (bwrap) is not installed");
  return *bwrap;
}

// Inside a kept confinement: tells the keeper's caller it is set up, then holds the
// confinement's namespaces until the confinement is ended.
[[noreturn]] void hold() {
  (void)!::write(1, "ready\n", 6);
  ::close(1);
  for (;;) ::pause();
}

std::string read_small_file(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The children of `pid` (of its main thread, which is all the confinement's processes have).
std::vector<long> children_of(long pid) {
  std::vector<long> pids;
  const std::string text = read_small_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  const char* at = text.c_str();
  for (char* end = nullptr;; at = end) {
    const long child = std::strtol(at, &end, 10);
    if (end == at) break;
    pids.push_back(child);
  }
  return pids;
}

// Whether `pid` is ending: a SIGKILL is pending, it is past the start of its exit, or it has
// ended. A SIGKILL is pending on every thread before kill() returns, so a process killed before
// this look is never taken for a live one.
bool ending(long pid) {
  const std::string stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return true;
  // After the name: state (3), flags (9), and the pending signals (31).
  char state = 0;
  unsigned long flags = 0;
  unsigned long long pending = 0;
  if (std::sscanf(stat.c_str() + close + 1,
                  " %c %*d %*d %*d %*d %*d %lu %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s "
                  "%*s %*s %*s %llu",
                  &state, &flags, &pending) != 3)
    return true;
  constexpr unsigned long kExiting = 0x4;  // PF_EXITING
  return state == 'Z' || state == 'X' || (flags & kExiting) || (pending & (1ull << (SIGKILL - 1)));
}

ino_t ns_inode(const std::string& proc_dir, const char* ns) {
  struct stat st;
  if (::stat((proc_dir + "/ns/" + ns).c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// Clears every capability the process holds (bounding, ambient, and its own sets), as the
// confinement's own programs run.
void drop_capabilities() {
  for (int cap = 0; cap <= 63; ++cap) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno == EINVAL) break;
  }
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capset, &header, data) != 0) fail(kExConfig, std::string("cannot drop capabilities: ") + std::strerror(errno));
}

// Runs the program inside the confinement kept by `keeper` (a `-k` process for this very
// profile, so a stale or reused pid never lets a program into another sandbox).
[[noreturn]] void join(const std::string& profile, const char* pid_text, char** program) {
  char* end = nullptr;
  long keeper = std::strtol(pid_text, &end, 10);
  if (end == pid_text || *end != '\0' || keeper <= 0) fail(kExUsage, kUsage);
  // The keeper is this tool; its one child is bwrap, whose one child is the confinement's init.
  auto child_of = [](long pid) {
    auto children = children_of(pid);
    return children.empty() ? 0L : children.front();
  };
  const std::string ended = "the confinement kept by " + std::to_string(keeper) + " has ended";
  long monitor = child_of(keeper);
  if (monitor <= 0) fail(kExConfig, ended);
  // An ended process shows no command line: the confinement is going.
  auto cmdline = split_nul(read_small_file("/proc/" + std::to_string(monitor) + "/cmdline"));
  if (cmdline.empty()) fail(kExConfig, ended);
  if (cmdline.size() < 3 || cmdline[cmdline.size() - 1] != profile || cmdline[cmdline.size() - 2] != kHeld)
    fail(kExConfig, "process " + std::to_string(keeper) + " keeps no confinement for " + profile);
  long init = child_of(monitor);
  if (init <= 0) fail(kExConfig, ended);
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, init, 0));
  if (pidfd < 0) fail(kExConfig, ended);
  const std::string init_dir = "/proc/" + std::to_string(init);
  // Checked again now that the pidfd pins the init: it is still the keeper's grandchild, and
  // none of the three is ending (killed from outside a moment ago), so that a refusal as ended
  // always means nothing ran.
  if (child_of(monitor) != init || child_of(keeper) != monitor) fail(kExConfig, ended);
  if (ending(keeper) || ending(monitor) || ending(init)) fail(kExConfig, ended);
  // bwrap's init holds the namespaces for the held process, its child: it ends when that does.
  bool held = false;
  for (long pid : children_of(init)) {
    auto args = split_nul(read_small_file("/proc/" + std::to_string(pid) + "/cmdline"));
    if (args.size() == 3 && args[1] == kHeld && args[2] == profile) {
      held = !ending(pid);
      break;
    }
  }
  if (!held) fail(kExConfig, ended);
  int flags = CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC | CLONE_NEWUTS;
  if (ns_inode(init_dir, "net") != ns_inode("/proc/self", "net")) flags |= CLONE_NEWNET;
  if (ns_inode(init_dir, "user") != ns_inode("/proc/self", "user")) flags |= CLONE_NEWUSER;
  int root = ::open((init_dir + "/root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The init may end at any point here: what fails because it has gone says so.
  if (root < 0 && (errno == ENOENT || errno == ESRCH)) fail(kExConfig, ended);
  if (root < 0) fail(kExConfig, "cannot reach the confinement's root: " + std::string(std::strerror(errno)));
  std::string cwd = current_dir();
  if (::setns(pidfd, flags) != 0)
    fail(kExConfig, errno == ESRCH ? ended : "cannot join the confinement: " + std::string(std::strerror(errno)));
  if (::fchdir(root) != 0 || ::chroot(".") != 0)
    fail(kExConfig, "cannot enter the confinement's root: " + std::string(std::strerror(errno)));
  ::close(root);
  ::close(pidfd);
  if (::chdir(cwd.c_str()) != 0 && ::chdir("/") != 0) fail(kExConfig, "cannot change directory");
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail(kExConfig, "cannot set no_new_privs");
  drop_capabilities();

  // Joining a PID namespace takes effect for children only.
  sigset_t forwarded, old;
  sigemptyset(&forwarded);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&forwarded, s);
  sigaddset(&forwarded, SIGCHLD);
  sigprocmask(SIG_BLOCK, &forwarded, &old);
  pid_t child = ::fork();
  // A PID namespace whose init has ended takes no new process (ENOMEM).
  if (child < 0) fail(kExConfig, errno == ENOMEM ? ended : "cannot start the program: " + std::string(std::strerror(errno)));
  if (child == 0) {
    sigprocmask(SIG_SETMASK, &old, nullptr);
    // What the program started may stay; the program itself goes when this process does.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    // The parent is outside this PID namespace (pid 0 here); any other parent means it is gone.
    if (::getppid() != 0) ::_exit(1);
    ::setsid();
    ::execvp(program[0], program);
    std::string msg = "bwrap: execvp " + std::string(program[0]) + ": " + std::strerror(errno) + "\n";
    (void)!::write(2, msg.data(), msg.size());
    ::_exit(1);
  }
  for (;;) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) exit_as(status);
    siginfo_t info{};
    int sig = sigwaitinfo(&forwarded, &info);
    if (sig > 0 && sig != SIGCHLD) ::kill(child, sig);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], kStarted) == 0) started(argv + 2);
  // A confinement goes with whoever asked for it: a caller killed outright (the daemon under
  // SIGKILL) leaves none behind to run beside the one its next run builds. The setting stays
  // through the exec of bwrap, which takes the confined programs with it.
  const pid_t caller = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (::getppid() != caller) ::_exit(1);
  if (argc == 3 && std::strcmp(argv[1], kHeld) == 0) hold();
  if (argc < 4 || std::strcmp(argv[1], "-f") != 0) fail(kExUsage, kUsage);
  const char* profile = argv[2];
  bool keep = std::strcmp(argv[3], "-k") == 0;
  bool joining = std::strcmp(argv[3], "-j") == 0;
  if ((keep && argc != 4) || (joining && argc < 6)) fail(kExUsage, kUsage);
  Rules rules = load_profile(profile);
  if (joining) join(absolute(profile), argv[4], argv + 5);
  auto prefix = bwrap_args(bwrap_or_fail(), rules);
  if (keep) {
    std::string self = self_path();
    std::string abs_profile = absolute(profile);
    char* held[] = {self.data(), const_cast<char*>(kHeld), abs_profile.data(), nullptr};
    run_confined(prefix, held);
  }
  run_confined(prefix, argv + 3);
}
