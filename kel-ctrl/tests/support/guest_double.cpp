/*
 * Builds a guest out of kernel namespaces. The constructor joins a new network namespace to the
 * host by a veth pair, fills a temporary folder with account, key and sshd files, starts a
 * sleeping process whose mount namespace has them bound over the usual paths, then runs sshd in
 * there. A checked step that fails leaves its reason in failure_ and ends the constructor. The
 * sleeping process's pid is the way in for later commands, spawned programs and GuestHandle. The
 * destructor takes down however much was built.
 */
#include "support/guest_double.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "driver/guest_command.hpp"
#include "proc/child.hpp"

extern char** environ;

namespace kel_ctrl::test {

namespace {

std::atomic<int> next_guest{0};

// Reads to end of file before pclose, so a command with much output does not block on a full pipe.
// Once the shell has started, `out` gets the text whatever the exit code, which lets callers put
// it into failure_. The result is -1 when the shell could not be started or a signal ended it.
int sh(const std::string& command, std::string* out = nullptr) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  int st = ::pclose(p);
  if (out) *out = text;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

pid_t spawn_argv(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child the leader of a new process group whose id is its pid, so the
  // destructor can signal the child together with what it forked into that group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  if (::posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  return pid;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Holds just the holder's pid and the two addresses, not the guest itself, so it works only while
// its GuestDouble lives. That is also why start and stop succeed without doing anything.
class GuestHandle final : public driver::VmHandle {
 public:
  GuestHandle(pid_t holder, std::string host_ip, std::string guest_ip)
      : holder_(holder), addrs_{std::move(host_ip), std::move(guest_ip)} {}
  driver::Task<void> start() override { co_return Result<void>{}; }
  driver::Task<void> stop() override { co_return Result<void>{}; }
  driver::Task<models::ExecuteCommandResponse> execute(std::string command) override {
    // The arguments go to the child as a vector with no host shell between, so the command needs
    // no quoting here, unlike in GuestDouble::run. A command that exits non-zero is still an
    // ordinary response; an error is returned only when proc::run itself reports one.
    auto args = enter_guest(holder_);
    proc::Command cmd{.program = args[0], .args = {args.begin() + 1, args.end()}, .inherit_env = true};
    cmd.args.push_back("sh");
    cmd.args.push_back("-c");
    cmd.args.push_back(std::move(command));
    auto out = co_await proc::run(std::move(cmd));
    if (!out) co_return std::unexpected(out.error());
    models::ExecuteCommandResponse r;
    r.stdout = out->out;
    r.stderr = out->err;
    r.output = out->out + out->err;
    r.exit_code = out->status.code_or(-1);
    co_return r;
  }
  driver::Task<void> run_interactive_shell(std::optional<std::string>) override {
    co_return std::unexpected(AppError::internal_error("no shell"));
  }
  boost::asio::awaitable<driver::VmMetrics> get_metrics() override { co_return driver::VmMetrics{.running = true}; }
  std::optional<std::uint16_t> ssh_port() const override { return 22; }
  std::optional<driver::VmAddresses> vm_addresses() const override { return addrs_; }

 private:
  pid_t holder_;
  driver::VmAddresses addrs_;
};

}  // namespace

// Makes one attempt; the caller does the retrying. An SSH server speaks first, so nothing has to
// be sent.
bool greets_with_ssh_banner(const std::string& ip, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    pollfd p{fd, POLLIN, 0};
    char buf[4] = {};
    // poll limits the wait for a silent peer to one second, and MSG_WAITALL gathers the four bytes
    // even when they arrive in pieces.
    ok = ::poll(&p, 1, 1000) == 1 && ::recv(fd, buf, 4, MSG_WAITALL) == 4 && std::string_view(buf, 4) == "SSH-";
  }
  ::close(fd);
  return ok;
}

// Joins the network and mount namespaces but no pid namespace, so processes in the guest keep host
// pids and can be signalled and reaped from here.
std::vector<std::string> enter_guest(pid_t holder) {
  return {"nsenter", "-t", std::to_string(holder), "-n", "-m"};
}

GuestDouble::GuestDouble(GuestOptions options) {
  if (::geteuid() != 0) {
    failure_ = "needs root";
    return;
  }
  const int n = next_guest++;
  // Staying below 60000 keeps the veth names to eight characters, within the 15 that Linux allows
  // for an interface name.
  const int tag = (::getpid() * 7 + n) % 60000;
  netns_ = fmt::format("tgd{}x{}", ::getpid(), n);
  veth_host_ = fmt::format("tgh{}", tag);
  const std::string veth_guest = fmt::format("tgg{}", tag);
  // A /30 of 10.200.0.0/13 that no interface of the host uses yet.
  std::string used;
  sh("ip -4 -o addr show", &used);
  for (int i = 0; i < 4096; ++i) {
    const unsigned block = (static_cast<unsigned>(tag) * 4099u + static_cast<unsigned>(i) * 4u) % (1u << 19);
    const unsigned base = (10u << 24) | (200u << 16) | (block & ~3u);
    auto ip = [](unsigned v) { return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255); };
    if (used.find(ip(base + 1) + "/") != std::string::npos || used.find(ip(base + 2) + "/") != std::string::npos) continue;
    host_ip_ = ip(base + 1);
    guest_ip_ = ip(base + 2);
    break;
  }
  const auto d = dir_.path();
  std::string out;
  const std::string in_ns = "ip netns exec " + netns_ + " ";
  // The guest end gets its address after the move, because an interface loses its addresses when
  // it changes namespace.
  const std::string setup = fmt::format(
      "set -e; ip netns add {0}; ip link add {1} type veth peer name {2}; ip link set {2} netns {0}; "
      "ip addr add {3}/30 dev {1}; ip link set {1} up; {5}ip addr add {4}/30 dev {2}; {5}ip link set {2} up; "
      "{5}ip link set lo up",
      netns_, veth_host_, veth_guest, host_ip_, guest_ip_, in_ns);
  if (sh(setup, &out) != 0) {
    failure_ = "network namespace: " + out;
    return;
  }

  // openssl ends the hash with a newline. It is trimmed below, since inside the shadow entry it
  // would split tovu's record in two.
  std::string hash;
  if (sh("openssl passwd -6 -salt t25salt " + driver::shell_quote(options.password), &hash) != 0) {
    failure_ = "openssl passwd: " + hash;
    return;
  }
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  // The host's accounts are copied in front of tovu's entry, so names such as root still resolve
  // once this file covers /etc/passwd.
  std::ofstream(d / "passwd") << slurp("/etc/passwd") << "tovu:x:4242:4242:tovu:/home/tovu:/bin/sh\n";
  std::ofstream(d / "shadow") << slurp("/etc/shadow") << "tovu:" << hash << ":19000:0:99999:7:::\n";
  ::chmod((d / "shadow").c_str(), 0600);
  std::ofstream(d / "hosts") << "127.0.0.1 localhost\n::1 localhost ip6-localhost\n";
  if (options.hosts_fifo) {
    // mkfifo fails on a path that exists, so the regular file has to go first.
    std::filesystem::remove(d / "hosts");
    ::mkfifo((d / "hosts").c_str(), 0644);
  }
  // /root and /home of the guest: root's and tovu's keys, each readable by its own user (sshd
  // reads a user's keys as that user).
  for (const auto& [home, uid] : {std::pair{d / "root", 0}, std::pair{d / "home" / "tovu", 4242}}) {
    std::filesystem::create_directories(home / ".ssh");
    std::ofstream(home / ".ssh" / "authorized_keys") << options.authorized_key.value_or("") << "\n";
    ::chmod(home.c_str(), uid == 0 ? 0700 : 0755);
    ::chmod((home / ".ssh").c_str(), 0700);
    ::chmod((home / ".ssh" / "authorized_keys").c_str(), 0600);
    for (const auto& p : {home, home / ".ssh", home / ".ssh" / "authorized_keys"}) {
      if (::chown(p.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(uid)) != 0) {
        failure_ = "chown " + p.string();
        return;
      }
    }
  }
  // The guest's own /etc/ssh: its sshd_config, an empty sshd_config.d and a fresh host key.
  const auto etc_ssh = d / "etc_ssh";
  std::filesystem::create_directories(etc_ssh / "sshd_config.d");
  ::chmod(etc_ssh.c_str(), 0755);
  ::chmod((etc_ssh / "sshd_config.d").c_str(), 0755);
  if (std::filesystem::exists("/etc/ssh/moduli")) std::filesystem::copy_file("/etc/ssh/moduli", etc_ssh / "moduli");
  if (sh("ssh-keygen -q -t ed25519 -N '' -f " + (etc_ssh / "ssh_host_ed25519_key").string(), &out) != 0) {
    failure_ = "ssh-keygen: " + out;
    return;
  }
  // sshd keeps the first value it meets for a keyword, so with Include on top a file in
  // sshd_config.d overrides the lines below it. With PAM off, sshd checks passwords against the
  // shadow file itself. Root can log in by key but not by password.
  std::ofstream(etc_ssh / "sshd_config") << "Include /etc/ssh/sshd_config.d/*.conf\nPort 22\nListenAddress " << guest_ip_
                                         << "\nHostKey /etc/ssh/ssh_host_ed25519_key\nPidFile /run/sshd.pid\n"
                                            "StrictModes no\nUsePAM no\nPasswordAuthentication yes\n"
                                            "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                                            "AllowTcpForwarding yes\n";

  // A private /run as well: what the guest signals or asks systemd for stays in the guest.
  const auto ready = d / "ready";
  // The ready file is touched last in the && chain, so its presence proves that the mounts are in
  // place. The new tmpfs hides the host's /run, hence the fresh /run/sshd.
  const std::string hold = fmt::format(
      "mount --bind {0}/hosts /etc/hosts && mount --bind {0}/passwd /etc/passwd && "
      "mount --bind {0}/shadow /etc/shadow && mount --bind {0}/etc_ssh /etc/ssh && mount --bind {0}/root /root && "
      "mount --bind {0}/home /home && mount -t tmpfs -o mode=0755 tmpfs /run && mkdir -m 0755 /run/sshd && "
      "touch {1} && exec sleep 100000",
      d.string(), ready.string());
  // ip, unshare and sh each replace themselves with the next program, so the spawned pid ends up
  // as the sleep that sits in both namespaces. Private propagation keeps the bind mounts from
  // reaching the host.
  holder_ = spawn_argv({"ip", "netns", "exec", netns_, "unshare", "-m", "--propagation", "private", "sh", "-c", hold});
  for (int i = 0; i < 100 && !std::filesystem::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!std::filesystem::exists(ready)) {
    failure_ = "mount namespace holder did not come up";
    return;
  }
  auto args = enter_guest(holder_);
  for (std::string a : {std::string("/usr/sbin/sshd"), std::string("-D"), std::string("-f"),
                        std::string("/etc/ssh/sshd_config"), std::string("-E"), (d / "sshd.log").string()})
    args.push_back(std::move(a));
  // -D keeps sshd in the foreground; otherwise it would fork away and the pid recorded here would
  // be that of a process already gone.
  children_.push_back(spawn_argv(args));
  // The pauses add up to five seconds; a connection that opens but stays silent lengthens its
  // round by up to a second.
  for (int i = 0; i < 100; ++i) {
    if (greets_with_ssh_banner(guest_ip_, 22)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  failure_ = "sshd did not come up: " + slurp(d / "sshd.log");
}

GuestDouble::~GuestDouble() {
  for (pid_t pid : children_) {
    // A failed spawn is stored as -1, and kill(-1) would signal every process root may reach.
    if (pid <= 0) continue;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  if (holder_ > 0) {
    ::kill(holder_, SIGKILL);
    ::waitpid(holder_, nullptr, 0);
  }
  // The name is empty only when the constructor stopped at the root check, before anything was
  // made. Deleting one end of a veth pair removes the other too.
  if (!netns_.empty()) sh("ip link del " + veth_host_ + " 2>/dev/null; ip netns del " + netns_);
}

int GuestDouble::run(const std::string& command, std::string* out) const {
  std::string line;
  for (const auto& a : enter_guest(holder_)) line += a + " ";
  // The line passes through the host's shell first, so the command is quoted to reach the guest's
  // sh as one argument.
  return sh(line + "sh -c " + driver::shell_quote(command), out);
}

void GuestDouble::spawn(const std::string& command) {
  auto args = enter_guest(holder_);
  args.push_back("sh");
  args.push_back("-c");
  args.push_back(command);
  children_.push_back(spawn_argv(args));
}

std::string GuestDouble::sshd_log() const { return slurp(dir_.path() / "sshd.log"); }

std::string GuestDouble::hosts() const {
  std::string out;
  run("cat /etc/hosts", &out);
  return out;
}

std::unique_ptr<driver::VmHandle> GuestDouble::handle() const {
  return std::make_unique<GuestHandle>(holder_, host_ip_, guest_ip_);
}

}  // namespace kel_ctrl::test
