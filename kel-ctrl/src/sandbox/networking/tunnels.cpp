/*
 * Opens an SSH local forward for a guest port and keeps the running child in the manager's tunnel
 * map. create_ssh_tunnel looks up the sandbox's SSH address, kills the tunnel stored under the
 * key, then runs the prepared logins in order until one child is seen listening on the host port.
 * A login counts only when the port answers and /proc shows the listener inside that child's
 * process tree. The winner goes into the shared map under its write lock, and a detached coroutine
 * then drains its pipe and reaps it. The per-key lock is held from the kill until the new child is
 * stored.
 */
#include "sandbox/networking/tunnels.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "proxy/lookups.hpp"
#include "utils/askpass.hpp"
#include "utils/data_dir.hpp"
#include "utils/ssh_identity.hpp"
#include "utils/unicode_text.hpp"

namespace kel_ctrl::sandbox::networking {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> base_arguments(const TunnelTarget& t) {
  // Host port 40001 and guest port 8080 give "40001:localhost:8080", where localhost is resolved
  // on the guest's side. ExitOnForwardFailure makes ssh exit when it cannot listen, which
  // verify_tunnel_bind then sees as an ended child instead of waiting for its deadline.
  return {"-N",
          "-L",
          fmt::format("{}:localhost:{}", t.host_port, t.guest_port),
          "-p",
          std::to_string(t.ssh_port),
          "-o",
          "StrictHostKeyChecking=accept-new",
          "-o",
          "UserKnownHostsFile=" + t.known_hosts.string(),
          "-o",
          "ConnectTimeout=10",
          "-o",
          "ExitOnForwardFailure=yes"};
}

proc::Command tunnel_command(std::string program, std::vector<std::string> args, proc::Env added) {
  // Standard input is null so that no login can wait on the daemon's terminal. Standard error is
  // the one pipe, as the failure texts are built from it.
  return proc::Command{.program = std::move(program),
                       .args = std::move(args),
                       .env = std::move(added),
                       .inherit_env = true,
                       .in = proc::Stdio::Null,
                       .out = proc::Stdio::Null,
                       .err = proc::Stdio::Pipe};
}

std::string status_text(const proc::ExitStatus& st) {
  // An exit with 255 gives "255"; a child ended by signal 9 has no code and gives "signal 9".
  if (st.code) return std::to_string(*st.code);
  return fmt::format("signal {}", st.signal);
}

// What the child wrote to standard error, trimmed; bounded, since a grandchild may keep the pipe.
asio::awaitable<std::string> stderr_text(proc::Child& child) {
  using namespace asio::experimental::awaitable_operators;
  std::string text;
  asio::steady_timer limit(co_await asio::this_coro::executor, 2s);
  (void)co_await (proc::read_to_end(child.stderr_pipe(), text, 64 * 1024) ||
                  limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return std::string(utils::trim_unicode_space(utils::utf8_lossy(text)));
}

asio::awaitable<bool> probe_connect(std::uint16_t port, std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  asio::steady_timer timer(ex, timeout);
  const asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  // Whichever finishes first cancels the other. Index 0 is the connect, which may still have
  // failed; index 1 means the timeout passed first.
  auto outcome = co_await (socket.async_connect(ep, asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() != 0) co_return false;
  auto [ec] = std::get<0>(outcome);
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return !ec;
}

// Inodes of the sockets listening on 127.0.0.1:port.
std::set<std::string> loopback_listener_inodes(std::uint16_t port) {
  std::set<std::string> inodes;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  const std::string local = fmt::format("0100007F:{:04X}", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local_addr, remote_addr, state, queues, timer, retrans, uid, timeout, inode;
    fields >> slot >> local_addr >> remote_addr >> state >> queues >> timer >> retrans >> uid >> timeout >> inode;
    if (local_addr == local && state == "0A") inodes.insert(inode);
  }
  return inodes;
}

// The parent of a process, from /proc/<pid>/stat; 0 when it cannot be read.
long parent_of(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which may itself hold spaces and parentheses.
  auto close = stat.rfind(')');
  // The search runs from the end because the name may contain ")" itself: "12 (a) b) S 7" leaves "
  // S 7", hence state S and parent 7.
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long ppid = 0;
  rest >> state >> ppid;
  return rest ? ppid : 0;
}

bool holds_socket(const std::string& pid, const std::set<std::string>& inodes) {
  const std::string dir = "/proc/" + pid + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (auto* e = ::readdir(d)) {
    char target[128];
    const std::string link = dir + "/" + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    // The "." and ".." entries are no links and fail here, as does a descriptor closed since the
    // listing. readlink adds no terminator, so the length has to come from n.
    if (n <= 0) continue;
    std::string_view t(target, static_cast<std::size_t>(n));
    // "socket:[12345]" has 14 characters: 8 go to the prefix and 1 to the bracket, leaving
    // substr(8, 5), which is "12345".
    if (t.starts_with("socket:[") && t.ends_with("]") && inodes.contains(std::string(t.substr(8, t.size() - 9)))) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// Keeps a stored tunnel's standard error drained, and reaps the child when it ends by itself
// while its entry stays in the map.
asio::awaitable<void> watch_stored_tunnel(SandboxManager manager, std::string key, pid_t pid,
                                          std::optional<asio::posix::stream_descriptor> pipe) {
  std::string sink;
  // Nothing is kept of the output. The read comes to its end when the write side of the pipe
  // closes, which can happen shortly before the child can be reaped, hence the polling below.
  co_await proc::read_to_end(pipe, sink, 0);
  auto& tunnels = manager.state().ssh_tunnels;
  auto pause = 20ms;
  while (true) {
    {
      auto g = co_await tunnels.lock.write();
      auto it = tunnels.map.find(key);
      // The entry may have been killed or replaced during the pause. The pid comparison keeps this
      // watcher from reaping a newer child stored under the same key.
      if (it == tunnels.map.end() || it->second.pid() != pid) co_return;
      auto ended = it->second.try_wait();
      // Both a failed check and a finished child end the watch; the map entry is left in place.
      // The lock is released before the pause, so other users of the map are not held up by it.
      if (!ended || *ended) co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The pause doubles from 20 ms through 40, 80 and so on to 640, then stays at 1000 ms.
    pause = std::min<std::chrono::milliseconds>(pause * 2, 1000ms);
  }
}

}  // namespace

std::string tunnel_key(std::string_view sandbox_id, std::uint16_t guest_port) {
  return fmt::format("{}-{}", sandbox_id, guest_port);
}

std::vector<TunnelAttempt> tunnel_attempts(const TunnelTarget& target, const std::optional<std::filesystem::path>& key_file,
                                           const Result<std::filesystem::path>& askpass) {
  std::vector<TunnelAttempt> attempts;
  // Without a key file the list starts with the password logins, so it holds two attempts instead
  // of four.
  if (key_file) {
    for (std::string_view account : {std::string_view("root"), kGuestAccount}) {
      auto args = base_arguments(target);
      // IdentitiesOnly keeps ssh from offering an agent's other keys, which could use up the
      // server's login tries. BatchMode turns prompts off, so a refused key ends the child and the
      // next attempt can start.
      for (std::string a : {std::string("-i"), key_file->string(), std::string("-o"), std::string("IdentitiesOnly=yes"),
                            std::string("-o"), std::string("BatchMode=yes"), std::string("-o"),
                            std::string("PreferredAuthentications=publickey")})
        args.push_back(std::move(a));
      args.push_back(fmt::format("{}@{}", account, target.guest_ip));
      attempts.push_back({fmt::format("key {}@{}", account, target.guest_ip), tunnel_command("ssh", std::move(args), {}), {}});
    }
  }
  auto password_args = [&] {
    auto args = base_arguments(target);
    for (std::string a : {"-o", "PreferredAuthentications=password", "-o", "PubkeyAuthentication=no"})
      args.push_back(std::move(a));
    args.push_back(fmt::format("{}@{}", kGuestAccount, target.guest_ip));
    return args;
  };
  {
    // With -e, sshpass takes the password from the SSHPASS variable and types it at the prompt of
    // the ssh command that follows.
    std::vector<std::string> args{"-e", "ssh"};
    for (auto& a : password_args()) args.push_back(std::move(a));
    // The password travels only in this child's environment, never in argv.
    attempts.push_back({fmt::format("password {} (sshpass)", kGuestAccount),
                        tunnel_command("sshpass", std::move(args), {{"SSHPASS", utils::guest_login_password()}}), {}});
  }
  // This attempt is listed even when the helper script could not be written. Its failure text then
  // takes the place of the command, and the caller can report it like that of a login that ran.
  TunnelAttempt askpass_attempt{fmt::format("password {} (askpass)", kGuestAccount), std::nullopt, {}};
  if (askpass) {
    // SSH_ASKPASS_REQUIRE=force makes ssh ask the helper even where a terminal exists; DISPLAY is
    // set because ssh otherwise may ignore the helper.
    askpass_attempt.command = tunnel_command("ssh", password_args(),
                                             {{"SSH_ASKPASS", askpass->string()},
                                              {"SSH_ASKPASS_REQUIRE", "force"},
                                              {"DISPLAY", ":"},
                                              {std::string(utils::kAskpassPasswordEnv), utils::guest_login_password()}});
  } else {
    askpass_attempt.failure = fmt::format("{}: {}", askpass_attempt.label, askpass.error().message());
  }
  attempts.push_back(std::move(askpass_attempt));
  return attempts;
}

bool listener_belongs_to_tree(pid_t root, std::uint16_t port) {
  const auto inodes = loopback_listener_inodes(port);
  // With no listener on the port there is nothing to attribute, and the walk over all processes is
  // saved.
  if (inodes.empty() || root <= 0) return false;
  std::map<long, long> parents;
  DIR* d = ::opendir("/proc");
  if (!d) return false;
  while (auto* e = ::readdir(d)) {
    const std::string pid = e->d_name;
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    // The parents are gathered once for the whole table. A process that ends in the meantime is
    // stored with parent 0, which ends any climb through it.
    parents.emplace(std::stol(pid), parent_of(pid));
  }
  ::closedir(d);
  for (const auto& [pid, parent] : parents) {
    // sshpass runs ssh in a session of its own: follow the parents, not the process group.
    bool ours = false;
    // Climbs from each process towards the root: with sshpass as 100 and its ssh as 101, p goes
    // 101, then 100, and matches. The 64 hops bound the loop, since pids reused while the table
    // was read could form a cycle.
    for (long p = pid, hops = 0; p > 1 && hops < 64 && !ours; ++hops) {
      if (p == root) ours = true;
      auto it = parents.find(p);
      p = it == parents.end() ? 0 : it->second;
    }
    // Ancestry is tested first, so descriptor directories are opened only for processes of the
    // tree.
    if (ours && holds_socket(std::to_string(pid), inodes)) return true;
  }
  return false;
}

asio::awaitable<std::expected<proc::Child, std::string>> verify_tunnel_bind(proc::Child child, std::uint16_t host_port,
                                                                            SandboxManager::State::NetworkWaits waits) {
  const auto deadline = std::chrono::steady_clock::now() + waits.tunnel_bind_deadline;
  while (true) {
    // An error of the check counts as still running.
    if (auto ended = child.try_wait(); ended && *ended) {
      // try_wait has already reaped the child, so no wait is needed on this path; only the pipe is
      // still read for the reason.
      const auto status = **ended;
      auto err = co_await stderr_text(child);
      co_return std::unexpected(
          fmt::format("ssh exited {} before binding: {}", status_text(status), err.empty() ? "(no stderr)" : err));
    }
    // Another process listening there would answer too: only our own forward counts.
    if (co_await probe_connect(host_port, waits.tunnel_probe_timeout) &&
        listener_belongs_to_tree(child.pid(), host_port))
      co_return std::move(child);
    if (std::chrono::steady_clock::now() >= deadline) {
      // The kill comes first: it normally closes the pipe, so reading the error text ends soon.
      // The wait afterwards reaps the child and leaves no zombie behind.
      child.kill();
      auto err = co_await stderr_text(child);
      (void)co_await child.wait();
      co_return std::unexpected(fmt::format("host port {} did not bind within 6s: {}", host_port,
                                            err.empty() ? "host port never bound" : err));
    }
    // The child has not bound yet and the deadline is still ahead. Without the pause, a refused
    // connect, which returns at once, would make this a busy loop.
    asio::steady_timer pause(co_await asio::this_coro::executor, waits.tunnel_probe_pause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<std::expected<proc::Child, std::string>> run_tunnel_attempt(const TunnelAttempt& attempt,
                                                                            std::uint16_t host_port,
                                                                            SandboxManager::State::NetworkWaits waits) {
  // The stored failure already begins with the label, so it is returned as it stands.
  if (!attempt.command) co_return std::unexpected(attempt.failure);
  auto spawned = proc::spawn(co_await asio::this_coro::executor, *attempt.command);
  if (!spawned) {
    // The spawn error is compared by its text. A missing program such as sshpass gets a plain
    // message, and the caller goes on to the next login.
    co_return std::unexpected(spawned.error().text() == std::strerror(ENOENT)
                                  ? fmt::format("{}: program not found", attempt.label)
                                  : fmt::format("{}: spawn failed: {}", attempt.label, spawned.error().text()));
  }
  auto verified = co_await verify_tunnel_bind(std::move(*spawned), host_port, waits);
  if (!verified) co_return std::unexpected(fmt::format("{}: {}", attempt.label, verified.error()));
  co_return std::move(*verified);
}

asio::awaitable<Result<void>> create_ssh_tunnel(SandboxManager& manager, std::string sandbox_id,
                                                std::uint16_t host_port, std::uint16_t guest_port) {
  // A failed lookup returns here, before the lock is taken and before an existing tunnel is
  // touched.
  CO_TRY_ASSIGN(ssh_port, co_await proxy::get_ssh_port(manager, sandbox_id));
  auto guest_ip = co_await proxy::get_sandbox_ip(manager, sandbox_id);
  auto& s = manager.state();
  const auto key = tunnel_key(sandbox_id, guest_port);
  // Calls for one key run one after another, so no stored child is ever displaced unkilled.
  auto key_guard = co_await s.tunnel_key_locks->lock(key);
  // The old child must go before the attempts start: it may hold the same host port, and a new ssh
  // would then exit without binding. If every attempt fails, no tunnel is left under the key.
  co_await manager.kill_ssh_tunnel(sandbox_id, guest_port);

  const TunnelTarget target{.host_port = host_port,
                            .guest_port = guest_port,
                            .ssh_port = ssh_port,
                            .guest_ip = guest_ip,
                            .known_hosts = s.persistence.sandboxes_dir() / sandbox_id / "known_hosts"};
  std::optional<std::filesystem::path> key_file;
  std::error_code ec;
  // The overload with an error code does not throw; a path that cannot be examined counts as no
  // key.
  if (auto path = ssh_identity::tovvm_key_path(); std::filesystem::exists(path, ec)) key_file = path;
  const auto askpass = utils::write_askpass_script();
  auto attempts = tunnel_attempts(target, key_file, askpass);

  auto ex = co_await asio::this_coro::executor;
  std::string last;
  for (const auto& attempt : attempts) {
    auto verified = co_await run_tunnel_attempt(attempt, host_port, s.network_waits);
    if (!verified) {
      // Only the latest failure is kept, so the final error names the last login tried, not the
      // earlier ones.
      last = std::move(verified).error();
      continue;
    }
    spdlog::info("SSH tunnel established via {}: localhost:{} -> sandbox {}:{} (SSH {}:{})", attempt.label, host_port,
                 sandbox_id, guest_port, guest_ip, ssh_port);
    proc::Child child = std::move(*verified);
    // The pid and the pipe are taken out before the child moves into the map. The watcher needs
    // both, and afterwards the child may be reached only under the map's lock.
    const pid_t pid = child.pid();
    std::optional<asio::posix::stream_descriptor> pipe = std::move(child.stderr_pipe());
    child.stderr_pipe().reset();
    {
      auto g = co_await s.ssh_tunnels.lock.write();
      s.ssh_tunnels.map.insert_or_assign(key, std::move(child));
    }
    // The watcher outlives this call, so it gets its own manager, key and pipe instead of
    // references. It starts after the insert, since it stops as soon as it finds no entry with its
    // pid.
    asio::co_spawn(ex, watch_stored_tunnel(manager, key, pid, std::move(pipe)), asio::detached);
    co_return Result<void>{};
  }
  co_return std::unexpected(AppError::command_execution_failed(fmt::format(
      "could not bind a port-forward tunnel to {}:{} via any SSH auth method (last: {}). On apple_virt the guest is "
      "directly reachable from the host at its NAT IP \u2014 connect to {}:{} (the agent must bind 0.0.0.0 or the "
      "guest's eth0, not 127.0.0.1) instead of port-forwarding.",
      sandbox_id, guest_port, last, guest_ip, guest_port)));
}

}  // namespace kel_ctrl::sandbox::networking
