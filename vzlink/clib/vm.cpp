// The VM object: one thread per VM runs its QEMU engine (QMP, child reaping) as a serial queue.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal.hpp"
#include "vzlink.h"
#include "vzlink_linux.h"

namespace vzl {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Fills sixteen random bytes, then forces the version 4 and variant bits of a random UUID. A byte
// 6 of 0xAB becomes 0x4B, and a byte 8 of 0x2F becomes 0xAF.
std::string new_uuid() {
  std::random_device rd;
  unsigned char b[16];
  for (auto& x : b) x = static_cast<unsigned char>(rd());
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  // 32 hex digits, 4 hyphens and the terminating NUL.
  char s[37];
  std::snprintf(s, sizeof s, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return s;
}

// Compares whole whitespace-separated words, so "vmx" does not match inside a longer flag name. A
// file that can't be opened yields no words and so false.
bool file_has_word(const char* path, const std::set<std::string>& words) {
  std::ifstream f(path);
  std::string w;
  while (f >> w)
    if (words.count(w)) return true;
  return false;
}

// KVM only where it can run stock kernels: hardware virtualisation and no PVM hypervisor.
std::vector<std::string> accel_args() {
  // Just the exact values "kvm" and "tcg" override the probe; anything else falls through to it.
  std::string forced = getenv("VZLINK_ACCEL") ? getenv("VZLINK_ACCEL") : "";
  bool kvm;
  if (forced == "kvm") kvm = true;
  else if (forced == "tcg") kvm = false;
  else
    kvm = access("/dev/kvm", R_OK | W_OK) == 0 && file_has_word("/proc/cpuinfo", {"vmx", "svm"}) &&
          access("/sys/module/kvm_pvm", F_OK) != 0;
  // The "host" CPU model needs hardware virtualisation, so the software path has to pair with
  // "max" instead.
  if (kvm) return {"-accel", "kvm", "-cpu", "host"};
  return {"-accel", "tcg", "-cpu", "max"};
}

// The override is taken as it is, with no check that it can be executed. When the search finds
// nothing a fixed path is still returned, so a missing engine shows up as a failed execve in the
// child that start() forks.
std::string find_qemu() {
  if (const char* q = getenv("VZLINK_QEMU"); q && *q) return q;
  std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    std::string p = dir + "/qemu-system-x86_64";
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "/usr/bin/qemu-system-x86_64";
}

// Text without a leading positive number falls back to 60: "abc" gives 0 and "-5" is negative,
// while "90s" counts as 90.
int launch_timeout_seconds() {
  if (const char* t = getenv("VZLINK_LAUNCH_TIMEOUT")) {
    int v = std::atoi(t);
    if (v > 0) return v;
  }
  return 60;
}

// The caller's side of a hop: a result and a message, handed over once.
struct Completion {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  int32_t code = 0;
  std::string message;
  // The first call wins and later ones are ignored, so two paths that both end an operation can't
  // overwrite each other's result.
  void finish(int32_t c, std::string msg = {}) {
    std::lock_guard lk(m);
    if (done) return;
    code = c;
    message = std::move(msg);
    done = true;
    cv.notify_all();
  }
  int32_t wait() {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return done; });
    // The message is recorded here, on the waiting caller's thread, not on the VM's thread that
    // called finish(). An empty message leaves the last error as it was.
    if (!message.empty()) set_last_error(message);
    return code;
  }
};
using CompletionPtr = std::shared_ptr<Completion>;

}  // namespace

// One VM across any number of engine runs. Public calls are queued to thread_, which also polls
// the engine's QMP socket and pidfd, so the engine fields need no lock. The object is reference
// counted, and its private destructor joins the thread, so the last release must not happen on
// that thread.
class VirtualMachine : public RefCounted {
 public:
  VirtualMachine(ConfigBuilder* builder, EnginePlan plan, std::string dir)
      : builder_(builder), plan_(std::move(plan)), dir_(std::move(dir)) {
    uuid_ = new_uuid();
    label_ = "com.vzlink.vm." + uuid_;
    // Created before the thread starts, because loop() polls it from its first round.
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { loop(); });
    // Linux limits thread names to 15 characters; "vzl-" plus eight digits uses 12.
    pthread_setname_np(thread_.native_handle(), ("vzl-" + uuid_.substr(0, 8)).c_str());
  }

  ConfigBuilder* builder() const { return builder_; }
  const std::string& label() const { return label_; }

  // Runs fn on the VM's thread and waits for the completion it is handed.
  int32_t hop(std::function<void(CompletionPtr)> fn) {
    // Shared, because fn may store the completion and return long before a QMP event or reply
    // finishes it. Calling hop() from the VM's own thread would deadlock: the wait would block the
    // thread that has to run fn.
    auto c = std::make_shared<Completion>();
    post([fn = std::move(fn), c] { fn(c); });
    return c->wait();
  }

  void start(CompletionPtr c);
  void stop(CompletionPtr c);
  void pause_or_resume(bool pause, CompletionPtr c);
  void host_port(uint16_t guest_port, CompletionPtr c);
  int32_t state() const { return state_.load(); }
  std::string vnc_socket() const { return plan_.graphics ? dir_ + "/vnc.sock" : std::string(); }

 private:
  ~VirtualMachine() override {
    // Quitting is itself a work item, so work queued earlier still runs. loop() then kills an
    // engine that is still running before the join returns.
    post([this] { quit_ = true; });
    thread_.join();
    close(wake_);
    // Done after the join, when the thread no longer uses these files. rmdir succeeds only on an
    // empty directory, hence the unlinks first.
    unlink((dir_ + "/engine.log").c_str());
    unlink((dir_ + "/vnc.sock").c_str());
    rmdir(dir_.c_str());
    builder_->release();
  }

  void post(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      work_.push_back(std::move(fn));
    }
    // The eventfd keeps its count until read, so a post made while the loop is busy makes its next
    // poll return at once and no wake-up is lost.
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }

  void loop();
  void on_qmp_readable();
  void on_message(const json& msg);
  void on_engine_exit();
  void send(json cmd, std::function<void(const json&)> on_reply = {});
  void kill_engine();
  void fail_start(const Error& e);
  Error engine_error(const std::string& what) const;
  std::string engine_output() const;

  ConfigBuilder* builder_;
  EnginePlan plan_;
  std::string dir_, uuid_, label_;
  int wake_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::deque<std::function<void()>> work_;
  // Set and read on the VM's thread, so it needs neither the lock nor an atomic.
  bool quit_ = false;
  std::atomic<int32_t> state_{AVF_STATE_STOPPED};

  // Engine run, touched only on the VM's thread.
  pid_t pid_ = -1;
  // -1 when absent; poll() skips negative descriptors, so loop() can pass them unconditionally.
  int pidfd_ = -1, qmp_ = -1;
  // Bytes received from QMP that do not yet form a full line.
  std::string inbuf_;
  // negotiated_ gates the commands of stop, pause, resume and port forwarding; saw_shutdown_ tells
  // an orderly end from a crash when the engine exits.
  bool negotiated_ = false, saw_shutdown_ = false;
  // Keeps counting across engine runs, so a new run does not start again at the ids of an old one.
  int next_id_ = 1;
  std::map<int, std::function<void(const json&)>> replies_;
  // Callers still waiting: start_ and resume_ for the RESUME event, pause_ for STOP.
  // on_engine_exit() fails those still set.
  CompletionPtr start_, pause_, resume_;
  std::optional<Clock::time_point> launch_deadline_;
  // Guest port to host port, valid for the current engine run.
  std::map<uint16_t, int> forwards_;
};

void VirtualMachine::loop() {
  while (true) {
    std::deque<std::function<void()>> items;
    {
      std::lock_guard lk(mu_);
      // The batch is taken out under the lock but run without it, so an item can call post()
      // without deadlocking and callers aren't held up by slow work.
      items.swap(work_);
    }
    for (auto& fn : items) fn();
    if (quit_) break;

    pollfd fds[3] = {{wake_, POLLIN, 0}, {qmp_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
    int timeout = -1;
    if (launch_deadline_) {
      // With 1500 ms left the poll sleeps at most that long; a deadline already passed gives 0, a
      // poll that returns at once. Without a deadline -1 waits indefinitely.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*launch_deadline_ - Clock::now()).count();
      timeout = left > 0 ? static_cast<int>(left) : 0;
    }
    int n = poll(fds, 3, timeout);
    if (n < 0 && errno != EINTR) break;
    // One read takes the whole count and resets it, so several posts cost one wake-up. After EINTR
    // the revents are still the zeros set above and this is skipped.
    if (fds[0].revents) {
      uint64_t v;
      (void)!read(wake_, &v, sizeof v);
    }
    // QMP goes before the exit, so a SHUTDOWN event waiting in the socket can be noted before
    // on_engine_exit() chooses the final state. The descriptor is tested again below because a QMP
    // handler may already have killed the engine and closed it.
    if (qmp_ >= 0 && fds[1].revents) on_qmp_readable();
    if (pidfd_ >= 0 && fds[2].revents) on_engine_exit();
    if (launch_deadline_ && Clock::now() >= *launch_deadline_ && start_) {
      std::string out = engine_output();
      kill_engine();
      fail_start(Error(kVzDomain, 1,
                       "The engine did not come up within " + std::to_string(launch_timeout_seconds()) + " s.",
                       {{"VZEngineOutput", out}}));
    }
  }
  if (pid_ > 0) kill_engine();
}

std::string VirtualMachine::engine_output() const {
  std::ifstream f(dir_ + "/engine.log", std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(f)), {});
  // Keeps the tail, where the last messages are: a 5000-byte log is cut from offset 3000.
  if (s.size() > 2000) s = s.substr(s.size() - 2000);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Judges the failure by the text in the engine's log, so it has to run before another start()
// truncates that file.
Error VirtualMachine::engine_error(const std::string& what) const {
  std::string out = engine_output();
  // QEMU refuses an image another process holds: the platform's invalid-attachment error.
  if (out.find("Failed to get") != std::string::npos && out.find("lock") != std::string::npos)
    return Error(kVzDomain, 2, "The storage device attachment is invalid.", {{"VZEngineOutput", out}});
  return Error(kVzDomain, 1, what, {{"VZEngineOutput", out}});
}

// Also clears the deadline, which returns loop() to waiting without a timeout. With no start
// pending there is nobody to notify.
void VirtualMachine::fail_start(const Error& e) {
  launch_deadline_.reset();
  if (start_) start_->finish(AVF_ERR_VM_START, "VM start failed: " + e.full());
  start_.reset();
}

// A tap device on host bridge `bridge`, up; its fd (close-on-exec), or -1 with `why` set.
static int open_bridge_tap(const std::string& bridge, std::string& why) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    why = std::string("open /dev/net/tun: ") + strerror(errno);
    return -1;
  }
  ifreq ifr{};
  // Whole Ethernet frames, without the packet-information prefix but with a virtio-net header
  // before each. No name is given, so the kernel picks one and writes it back into ifr.
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI | IFF_VNET_HDR;
  // Interface ioctls need a socket of some kind; no traffic goes through this one.
  int ctl = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto fail = [&](const char* what) {
    // The error text is built before the closes, which could change errno. Closing fd also removes
    // the tap, since it was not made persistent.
    why = std::string(what) + ": " + strerror(errno);
    if (ctl >= 0) close(ctl);
    close(fd);
    return -1;
  };
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) return fail("TUNSETIFF");
  if (ctl < 0) return fail("socket");
  ifreq idx{};
  std::memcpy(idx.ifr_name, ifr.ifr_name, IFNAMSIZ);
  if (ioctl(ctl, SIOCGIFINDEX, &idx) != 0) return fail("SIOCGIFINDEX");
  ifreq br{};
  std::snprintf(br.ifr_name, IFNAMSIZ, "%s", bridge.c_str());
  // In this request the name selects the bridge and the index selects the interface to attach.
  br.ifr_ifindex = idx.ifr_ifindex;
  if (ioctl(ctl, SIOCBRADDIF, &br) != 0) return fail(("add to bridge " + bridge).c_str());
  ifreq up{};
  std::memcpy(up.ifr_name, ifr.ifr_name, IFNAMSIZ);
  // The current flags are read first so that adding IFF_UP keeps the others.
  if (ioctl(ctl, SIOCGIFFLAGS, &up) != 0) return fail("SIOCGIFFLAGS");
  up.ifr_flags |= IFF_UP;
  if (ioctl(ctl, SIOCSIFFLAGS, &up) != 0) return fail("SIOCSIFFLAGS");
  close(ctl);
  return fd;
}

// Launches the engine and returns with the start still pending. The completion is parked in start_
// until the RESUME event, the engine's exit or the launch deadline ends it.
void VirtualMachine::start(CompletionPtr c) {
  int32_t st = state_.load();
  // The pid counts as well as the state: a guest panic sets the error state while the engine
  // process may still be alive.
  if (pid_ > 0 || (st != AVF_STATE_STOPPED && st != AVF_STATE_ERROR)) {
    c->finish(AVF_ERR_VM_START,
              "VM start failed: " + Error(kVzDomain, 3, "Invalid virtual machine state transition.").full());
    return;
  }
  // sv[0] stays here as qmp_; sv[1] becomes the engine's fd 3, which the "fd=3" argument below
  // names.
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    c->finish(AVF_ERR_VM_START, "VM start failed: " + posix_error(errno, "socketpair").full());
    return;
  }
  // -S holds the guest's CPUs until on_message() sends "cont", so the guest can't run before QMP
  // is negotiated. -no-reboot turns a guest reboot into an engine exit.
  std::vector<std::string> args = {find_qemu(), "-nodefaults", "-no-user-config", "-display", "none",
                                   "-no-reboot", "-sandbox", "on", "-S", "-name", "vzl-" + uuid_.substr(0, 8),
                                   "-chardev", "socket,id=qmp,fd=3", "-mon", "chardev=qmp,mode=control"};
  for (auto& a : accel_args()) args.push_back(a);
  if (plan_.graphics) args.insert(args.end(), {"-vnc", "unix:" + qemu_opt_escape(dir_ + "/vnc.sock")});
  args.insert(args.end(), plan_.args.begin(), plan_.args.end());

  std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + dir_, "TMPDIR=" + dir_,
                                  "LANG=C.UTF-8"};
  // These arrays point into the strings of args and env, which must not change afterwards. They
  // are built before the fork because allocating in the child of a multithreaded process could
  // deadlock.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<int> taps;
  for (const auto& bridge : plan_.tap_bridges) {
    std::string why;
    int fd = open_bridge_tap(bridge, why);
    if (fd < 0) {
      // One failed bridge abandons the start, so taps already opened for earlier bridges are
      // closed too.
      for (int t : taps) close(t);
      close(sv[0]);
      close(sv[1]);
      c->finish(AVF_ERR_VM_START, "VM start failed: " + Error(kVzDomain, 1, "vmnet network '" + bridge + "': " + why).full());
      return;
    }
    taps.push_back(fd);
  }
  // Truncated on each launch, so engine_output() reports on the current run.
  int log = open((dir_ + "/engine.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent
    // pid reveals that case.
    if (getppid() != parent) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask survives execve, so signals blocked on the VM's thread would stay blocked in
    // the engine.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (devnull >= 0) dup2(devnull, 0);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    // dup2 onto the same number does nothing and would leave close-on-exec set, so that flag is
    // cleared by hand. A real dup2 copy starts without it.
    if (sv[1] == 3) fcntl(3, F_SETFD, 0);
    else dup2(sv[1], 3);
    // Taps become fds 4, 5, ... (moved out of the way first, so no copy lands on another).
    int high[16];
    size_t ntaps = taps.size() < 16 ? taps.size() : 16;
    // Copies are made at 64 or above. With taps at 5 and 4, a direct dup2 of 5 onto 4 would
    // destroy the second tap before it was copied.
    for (size_t i = 0; i < ntaps; ++i) high[i] = fcntl(taps[i], F_DUPFD, 64);
    for (size_t i = 0; i < ntaps; ++i) dup2(high[i], static_cast<int>(4 + i));
    // Closes everything past the last tap, including the high copies, which lack close-on-exec.
    // With two taps, 4 and 5 stay open and closing starts at 6.
    syscall(SYS_close_range, 4 + ntaps, ~0U, 0);
    execve(argv[0], argv.data(), envp.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    _exit(127);
  }
  // Saved now, because the closes below may overwrite the errno that fork left.
  int err = errno;
  for (int t : taps) close(t);
  if (log >= 0) close(log);
  if (devnull >= 0) close(devnull);
  // While this copy stayed open, qmp_ would not report end of file when the engine went away.
  close(sv[1]);
  if (pid < 0) {
    close(sv[0]);
    c->finish(AVF_ERR_VM_START, "VM start failed: " + posix_error(err, args[0]).full());
    return;
  }
  pid_ = pid;
  // Becomes readable when the process exits, which lets loop() wait for the exit and for QMP in
  // one poll.
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  qmp_ = sv[0];
  inbuf_.clear();
  negotiated_ = saw_shutdown_ = false;
  replies_.clear();
  forwards_.clear();
  start_ = std::move(c);
  launch_deadline_ = Clock::now() + std::chrono::seconds(launch_timeout_seconds());
  state_ = AVF_STATE_STARTING;
}

void VirtualMachine::send(json cmd, std::function<void(const json&)> on_reply) {
  int id = next_id_++;
  cmd["id"] = id;
  // Registered under the id that QMP echoes in its reply. Without a handler, on_message() discards
  // the reply.
  if (on_reply) replies_[id] = std::move(on_reply);
  std::string line = cmd.dump() + "\n";
  size_t off = 0;
  while (qmp_ >= 0 && off < line.size()) {
    // May accept just part of the line, hence the loop. MSG_NOSIGNAL turns a closed peer into an
    // error instead of a SIGPIPE that could end the process.
    ssize_t n = ::send(qmp_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // the engine is gone; its exit is handled by the pidfd
    }
    off += static_cast<size_t>(n);
  }
}

void VirtualMachine::on_qmp_readable() {
  char buf[65536];
  ssize_t n = read(qmp_, buf, sizeof buf);
  if (n <= 0) {
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    // End of file closes just the channel; the process is reaped through the pidfd.
    close(qmp_);
    qmp_ = -1;
    return;
  }
  inbuf_.append(buf, static_cast<size_t>(n));
  size_t pos;
  // QMP sends one JSON object per line. If a read brings one and a half lines, the first is
  // handled and the half waits in inbuf_ for the next read.
  while ((pos = inbuf_.find('\n')) != std::string::npos) {
    std::string line = inbuf_.substr(0, pos);
    inbuf_.erase(0, pos + 1);
    // Parsed with exceptions off, so a malformed line is dropped instead of throwing out of the
    // VM's thread.
    json msg = json::parse(line, nullptr, false);
    if (!msg.is_discarded() && msg.is_object()) on_message(msg);
  }
}

void VirtualMachine::on_message(const json& msg) {
  if (msg.contains("QMP")) {
    // QMP accepts other commands only after this negotiation, so "cont" is sent from its reply.
    // Success of the start is taken from the RESUME event, not from the reply to "cont".
    send({{"execute", "qmp_capabilities"}}, [this](const json& r) {
      if (r.contains("error")) return;
      negotiated_ = true;
      send({{"execute", "cont"}}, [this](const json& r2) {
        if (r2.contains("error") && start_) {
          std::string desc = r2["error"].value("desc", "cont refused");
          kill_engine();
          fail_start(engine_error(desc));
        }
      });
    });
    return;
  }
  if (msg.contains("id") && msg["id"].is_number_integer()) {
    auto it = replies_.find(msg["id"].get<int>());
    if (it != replies_.end()) {
      // Moved out and erased before the call, because the handler may itself change replies_, by
      // sending another command or killing the engine.
      auto fn = std::move(it->second);
      replies_.erase(it);
      fn(msg);
    }
    return;
  }
  std::string ev = msg.value("event", "");
  if (ev == "RESUME") {
    // A RESUME that arrives after SHUTDOWN must not make a stopping VM look running.
    if (state_ != AVF_STATE_STOPPING) state_ = AVF_STATE_RUNNING;
    if (start_) {
      launch_deadline_.reset();
      start_->finish(0);
      start_.reset();
    }
    if (resume_) resume_->finish(0), resume_.reset();
  } else if (ev == "STOP") {
    // The engine also stops the CPUs while shutting down; the check keeps that from showing as a
    // pause.
    if (state_ == AVF_STATE_RUNNING) state_ = AVF_STATE_PAUSED;
    if (pause_) pause_->finish(0), pause_.reset();
  } else if (ev == "SHUTDOWN") {
    saw_shutdown_ = true;
    state_ = AVF_STATE_STOPPING;
  } else if (ev == "GUEST_PANICKED") {
    state_ = AVF_STATE_ERROR;
  }
}

void VirtualMachine::on_engine_exit() {
  siginfo_t info{};
  // Reaps the child, so no zombie remains. When called from kill_engine() it blocks until the kill
  // has taken effect.
  waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED);
  close(pidfd_);
  pidfd_ = -1;
  pid_ = -1;
  if (qmp_ >= 0) close(qmp_);
  qmp_ = -1;
  replies_.clear();
  forwards_.clear();
  // Set before the completions below are finished, so a caller whose start, pause or resume fails
  // here already finds the final state.
  state_ = saw_shutdown_ ? AVF_STATE_STOPPED : AVF_STATE_ERROR;
  if (start_) fail_start(engine_error("The virtual machine engine exited while starting."));
  Error gone(kVzDomain, 1, "The virtual machine stopped.");
  if (pause_) pause_->finish(AVF_ERR_VM_START, "VM pause failed: " + gone.full()), pause_.reset();
  if (resume_) resume_->finish(AVF_ERR_VM_START, "VM resume failed: " + gone.full()), resume_.reset();
}

void VirtualMachine::kill_engine() {
  if (pid_ <= 0) return;
  // The pidfd refers to this exact process, so the signal can't reach another one that reused the
  // pid.
  if (pidfd_ >= 0) syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
  else kill(pid_, SIGKILL);
  // Cleans up at once instead of waiting for the next poll, so on return the engine fields are
  // already reset.
  on_engine_exit();
}

void VirtualMachine::stop(CompletionPtr c) {
  int32_t st = state_.load();
  if (pid_ <= 0 || !negotiated_ || (st != AVF_STATE_RUNNING && st != AVF_STATE_PAUSED)) {
    c->finish(AVF_ERR_VM_STOP,
              "VM stop failed: " + Error(kVzDomain, 3, "Invalid virtual machine state transition.").full());
    return;
  }
  // Asks the guest to power down; the state follows the engine's events.
  send({{"execute", "system_powerdown"}});
  // Reports that the request was issued, not that the guest is down. The guest may take its time
  // or ignore it, and the state stays as it is until an event changes it.
  c->finish(0);
}

void VirtualMachine::pause_or_resume(bool pause, CompletionPtr c) {
  const char* prefix = pause ? "VM pause failed: " : "VM resume failed: ";
  int32_t want = pause ? AVF_STATE_RUNNING : AVF_STATE_PAUSED;
  // A second request of the same kind is refused while one is pending, since storing it would
  // displace the first caller's completion.
  if (pid_ <= 0 || !negotiated_ || state_ != want || (pause ? pause_ : resume_)) {
    c->finish(AVF_ERR_VM_START, prefix + Error(kVzDomain, 3, "Invalid virtual machine state transition.").full());
    return;
  }
  (pause ? pause_ : resume_) = c;
  // This handler deals with refusals; success is reported by the STOP or RESUME event in
  // on_message(), when the state has really changed.
  send({{"execute", pause ? "stop" : "cont"}}, [this, pause, prefix](const json& r) {
    auto& pending = pause ? pause_ : resume_;
    if (r.contains("error") && pending) {
      pending->finish(AVF_ERR_VM_START,
                      prefix + Error(kVzDomain, 1, r["error"].value("desc", "refused")).full());
      pending.reset();
    }
  });
}

// Finishes with the host port as the code on success. It takes two monitor commands: one adds the
// forward, the other finds out which host port it got.
void VirtualMachine::host_port(uint16_t guest_port, CompletionPtr c) {
  const std::string prefix = "port forward failed: ";
  if (!plan_.nat) return c->finish(AVF_ERR_NETWORK, prefix + "the virtual machine has no NAT network");
  int32_t st = state_.load();
  if (pid_ <= 0 || !negotiated_ || (st != AVF_STATE_RUNNING && st != AVF_STATE_PAUSED))
    return c->finish(AVF_ERR_VM_START, prefix + "the virtual machine is not running");
  // Asking again for the same guest port returns the existing forward instead of adding another.
  if (auto it = forwards_.find(guest_port); it != forwards_.end()) return c->finish(it->second);
  // Host port 0 lets the system choose a free one, and the address limits it to this machine's
  // loopback.
  std::string rule = "hostfwd_add net0 tcp:127.0.0.1:0-:" + std::to_string(guest_port);
  send({{"execute", "human-monitor-command"}, {"arguments", {{"command-line", rule}}}},
       [this, c, guest_port, prefix](const json& r) {
         std::string text = r.contains("return") && r["return"].is_string() ? r["return"].get<std::string>() : "";
         // Monitor commands report their failures as text inside a successful reply, so any text
         // here counts as an error.
         if (r.contains("error") || !text.empty()) {
           std::string why = r.contains("error") ? r["error"].value("desc", "refused") : text;
           while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
           return c->finish(AVF_ERR_NETWORK, prefix + why);
         }
         send({{"execute", "human-monitor-command"}, {"arguments", {{"command-line", "info usernet"}}}},
              [this, c, guest_port, prefix](const json& r2) {
                std::string table = r2.contains("return") && r2["return"].is_string() ? r2["return"].get<std::string>() : "";
                std::set<int> known;
                // Host ports already assigned, so a row belonging to a recorded forward is not
                // taken for the new one.
                for (auto& [g, h] : forwards_) known.insert(h);
                std::istringstream lines(table);
                std::string line;
                while (std::getline(lines, line)) {
                  if (line.find("HOST_FORWARD") == std::string::npos) continue;
                  std::istringstream t(line);
                  std::vector<std::string> f;
                  for (std::string w; t >> w;) f.push_back(w);
                  if (f.size() < 6 || f[0].rfind("TCP", 0) != 0 || f[5] != std::to_string(guest_port)) continue;
                  int host = std::atoi(f[3].c_str());
                  if (host <= 0 || known.count(host)) continue;
                  forwards_[guest_port] = host;
                  return c->finish(host);
                }
                c->finish(AVF_ERR_NETWORK, prefix + "the engine did not report the forward");
              });
       });
}

}  // namespace vzl

using vzl::VirtualMachine;
// Unchecked cast: the handle must be one that avf_vm_create stored and whose VM is still alive.
static VirtualMachine* V(void* h) { return static_cast<VirtualMachine*>(h); }

std::string vzl::vm_vnc_socket(void* vm) { return V(vm)->vnc_socket(); }

VZL_EXPORT int32_t avf_vm_create(void* config, void** vm_out) {
  auto* b = static_cast<vzl::ConfigBuilder*>(config);
  try {
    vzl::EnginePlan plan = b->finalize();
    std::string tmpl = "/tmp/vzlink-vm-XXXXXX";
    // A relative TMPDIR is ignored, as the paths built from it would depend on the working
    // directory.
    if (const char* t = getenv("TMPDIR"); t && *t == '/') tmpl = std::string(t) + "/vzlink-vm-XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a mutable, NUL-terminated
    // copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw vzl::posix_error(errno, tmpl);  // mkdtemp makes it 0700
    b->retain();  // the VM's own reference, released with the VM
    b->retain();  // the hold avf_vm_destroy gives back
    *vm_out = new VirtualMachine(b, std::move(plan), buf.data());
    return 0;
  } catch (const std::exception& e) {
    vzl::set_last_error(std::string("VM creation failed: config invalid: ") + e.what());
  }
  return AVF_ERR_VM_CREATE;
}

static int32_t hop(void* vm, void (VirtualMachine::*fn)(vzl::CompletionPtr)) {
  auto* v = V(vm);
  // Keeps the VM alive while the caller waits, even if avf_vm_destroy runs meanwhile. The release
  // is on the caller's thread, where the destructor can join the VM's thread.
  v->retain();
  int32_t r = v->hop([v, fn](vzl::CompletionPtr c) { (v->*fn)(std::move(c)); });
  v->release();
  return r;
}

VZL_EXPORT int32_t avf_vm_start(void* vm) { return hop(vm, &VirtualMachine::start); }
VZL_EXPORT int32_t avf_vm_stop(void* vm) { return hop(vm, &VirtualMachine::stop); }
VZL_EXPORT int32_t avf_vm_pause(void* vm) {
  auto* v = V(vm);
  return v->hop([v](vzl::CompletionPtr c) { v->pause_or_resume(true, std::move(c)); });
}
VZL_EXPORT int32_t avf_vm_resume(void* vm) {
  auto* v = V(vm);
  return v->hop([v](vzl::CompletionPtr c) { v->pause_or_resume(false, std::move(c)); });
}
VZL_EXPORT int32_t avf_vm_state(void* vm) {
  auto* v = V(vm);
  // Read through the queue, so the answer comes after the work queued before it.
  return v->hop([v](vzl::CompletionPtr c) { c->finish(v->state()); });
}
VZL_EXPORT void avf_vm_destroy(void* vm) {
  auto* v = V(vm);
  // The builder hold goes first because reaching it needs a live VM. The VM's own reference keeps
  // the builder valid until the destructor; if the release below is the last, it blocks until the
  // thread has ended.
  v->builder()->release();
  v->release();
}

VZL_EXPORT int32_t vzlx_vm_nat_host_port(void* vm, uint16_t guest_port) {
  auto* v = V(vm);
  return v->hop([v, guest_port](vzl::CompletionPtr c) { v->host_port(guest_port, std::move(c)); });
}

VZL_EXPORT int64_t avf_console_read(void* vm, uint8_t* buffer, uint64_t capacity) {
  int fd = V(vm)->builder()->console_read_fd();
  if (fd < 0) {
    vzl::set_last_error("serial console not configured");
    return AVF_ERR_CONSOLE;
  }
  int flags = fcntl(fd, F_GETFL);
  // Switched on at the first read, so an idle console returns 0 to the caller instead of blocking
  // it. End of file also reads as 0.
  if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  ssize_t n = read(fd, buffer, capacity);
  if (n >= 0) return n;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
  vzl::set_last_error("console read failed: errno " + std::to_string(errno));
  return AVF_ERR_CONSOLE;
}

VZL_EXPORT int64_t avf_console_write(void* vm, const uint8_t* buffer, uint64_t length) {
  int fd = V(vm)->builder()->console_write_fd();
  if (fd < 0) {
    vzl::set_last_error("serial console not configured");
    return AVF_ERR_CONSOLE;
  }
  ssize_t n = write(fd, buffer, length);
  // May be less than length; the caller has to send the rest.
  if (n >= 0) return n;
  vzl::set_last_error("console write failed: errno " + std::to_string(errno));
  return AVF_ERR_CONSOLE;
}

namespace vzl {

int32_t on_vm_thread(void* vm, const std::function<int32_t(int32_t, ConfigBuilder&, std::string&)>& fn) {
  auto* v = V(vm);
  v->retain();
  // fn can be captured by reference because hop() doesn't return until it has run. It is
  // serialised with engine events, so the state it receives holds while it runs, but it must not
  // hop to the same VM again.
  int32_t r = v->hop([v, &fn](CompletionPtr c) {
    std::string msg;
    int32_t code = fn(v->state(), *v->builder(), msg);
    c->finish(code, std::move(msg));
  });
  v->release();
  return r;
}

}  // namespace vzl
