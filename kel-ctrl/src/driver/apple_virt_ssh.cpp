/*
 * Runs commands, byte streams and interactive shells in a guest over ssh, trying key logins before
 * password logins through sshpass. The one-shot paths start a client process for each try, with
 * arguments from ssh_base_args completed by ssh_command. SshMaster instead keeps one authenticated
 * connection and sends commands through its socket; its opening_ lock lines up openers, while mu_
 * guards the open_ pointer. exec_with_refresh sits on top: it checks the TCP port first, may swap
 * in an address from the DHCP leases, then hands the command to the master or to a one-shot exec.
 */
#include "driver/apple_virt_ssh.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "driver/apple_virt/guest_mac_disk.hpp"
#include "driver/apple_virt/guest_network.hpp"
#include "driver/apple_virt/keypair.hpp"
#include "driver/apple_virt/ssh_mux.hpp"
#include "driver/guest_command.hpp"
#include "persistence/durable_file.hpp"
#include "proc/child.hpp"
#include "utils/askpass.hpp"
#include "utils/data_dir.hpp"
#include "utils/ssh_identity.hpp"
#include "utils/read_file.hpp"
#include "utils/ssh_stderr.hpp"
#include "utils/unicode_text.hpp"

namespace kel_ctrl::driver::apple_virt_ssh {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using models::ExecuteCommandResponse;

constexpr std::string_view kInstallHint = "apt-get install sshpass (Debian) or brew install hudochenkov/sshpass/sshpass";

AppError failed(std::string text) { return AppError::command_execution_failed(std::move(text)); }

// The error_code overload does not throw, so a path that cannot be examined counts as absent.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Whether the file already remembers a key for the alias.
bool knows_alias(const fs::path& known_hosts, std::string_view alias) {
  std::error_code ec;
  if (!fs::is_regular_file(known_hosts, ec)) return false;
  FILE* f = std::fopen(known_hosts.c_str(), "r");
  if (!f) return false;
  char line[8192];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f)) {
    std::string_view l(line);
    // The character after the alias must end the name, so looking for tovvm-a does not match a
    // line that starts with tovvm-ab. Only the first name on a line is compared.
    found = l.starts_with(alias) && l.size() > alias.size() && (l[alias.size()] == ' ' || l[alias.size()] == ',');
  }
  std::fclose(f);
  return found;
}

// Both streams are made valid UTF-8, and ssh's own chatter is filtered from stderr before the
// combined text is built. A lone stream is therefore used as it is, without a stray newline.
ExecuteCommandResponse to_response(const proc::Output& out) {
  ExecuteCommandResponse r;
  r.stdout = utils::utf8_lossy(out.out);
  r.stderr = utils::filter_ssh_stderr(utils::utf8_lossy(out.err));
  if (r.stderr.empty()) r.output = r.stdout;
  else if (r.stdout.empty()) r.output = r.stderr;
  else r.output = r.stdout + "\n" + r.stderr;
  // A status without an exit code is reported as -1.
  r.exit_code = out.status.code_or(-1);
  return r;
}

// Builds the argument list in the order ssh needs: options, then destination, then the remote
// words. With a password and a terminal it reads: sshpass -e ssh, base options, password options,
// -t, user@address, command.
proc::Command ssh_command(const SshTarget& t, std::string_view user, std::vector<std::string> extra, bool password,
                          bool tty) {
  proc::Command c;
  c.inherit_env = true;
  std::vector<std::string> args = ssh_base_args(t, user);
  // The destination stays last but one: options go before it.
  std::string dest = args.back();
  args.pop_back();
  if (password) {
    c.program = "sshpass";
    // With -e, sshpass takes the password from this variable, so it does not appear among the
    // arguments.
    c.env.emplace_back("SSHPASS", utils::guest_login_password());
    args.insert(args.begin(), {"-e", "ssh"});
    // Turning keys off makes the outcome depend on the password alone; key logins are tried
    // separately.
    args.insert(args.end(), {"-o", "PreferredAuthentications=password", "-o", "PubkeyAuthentication=no"});
  } else {
    c.program = "ssh";
    // BatchMode forbids prompts, so a refused key ends the process instead of leaving it waiting
    // for an answer.
    args.insert(args.end(), {"-o", "BatchMode=yes"});
  }
  if (tty) args.push_back("-t");
  args.push_back(std::move(dest));
  for (auto& e : extra) args.push_back(std::move(e));
  c.args = std::move(args);
  return c;
}

// Built outside co_await expressions: g++ 12 miscompiles braced lists inside them.
std::vector<std::string> one(std::string word) {
  std::vector<std::string> v;
  v.push_back(std::move(word));
  return v;
}

struct Login {
  std::string user;
  bool password = false;
};
// The order is the order of preference: keys try root first, passwords try tovu first. Each loop
// over these arrays stops at its first success.
constexpr std::array<std::string_view, 2> kKeyUsers{"root", "tovu"};
constexpr std::array<std::string_view, 2> kPasswordUsers{"tovu", "root"};

// Runs one child to its end with stdin on the null device.
asio::awaitable<Result<proc::Output>> run_child(proc::Command c) {
  c.in = proc::Stdio::Null;
  c.out = proc::Stdio::Pipe;
  c.err = proc::Stdio::Pipe;
  co_return co_await proc::run(std::move(c));
}

// The first login that runs `true`, with the attempt log of those that did not.
struct ProbeOutcome {
  std::optional<Login> login;
  std::vector<std::string> attempts;
};

// Returns an error only when a process could not be run. If every login is turned down the result
// is a value with an empty login and one attempt line per try, from which the caller builds its
// message.
asio::awaitable<Result<ProbeOutcome>> probe_logins(const SshTarget& t, bool with_passwords) {
  ProbeOutcome o;
  for (auto user : kKeyUsers) {
    auto out = co_await run_child(ssh_command(t, user, one("true"), false, false));
    if (!out) co_return std::unexpected(failed(fmt::format("spawn ssh failed: {}", out.error().text())));
    if (out->status.code_or(-1) == 0) {
      o.login = Login{std::string(user), false};
      co_return o;
    }
    // ssh exits with 255 for its own errors, such as a refused login, and then stderr holds the
    // reason. Another code means something else ended the check, so the number itself is logged.
    o.attempts.push_back(out->status.code_or(-1) == 255
                             ? classify_ssh_stderr(fmt::format("key {}", user), out->err)
                             : fmt::format("key {}: login check exited {}", user, out->status.code_or(-1)));
  }
  if (!with_passwords) co_return o;
  if (!co_await sshpass_available()) {
    o.attempts.emplace_back("sshpass: not installed");
    co_return o;
  }
  for (auto user : kPasswordUsers) {
    auto out = co_await run_child(ssh_command(t, user, one("true"), true, false));
    if (!out) co_return std::unexpected(failed(fmt::format("spawn sshpass failed: {}", out.error().text())));
    if (out->status.code_or(-1) == 0) {
      o.login = Login{std::string(user), true};
      co_return o;
    }
    // sshpass has exit codes of its own, such as 5 for a wrong password, which end up in the
    // second form of the message.
    o.attempts.push_back(out->status.code_or(-1) == 255
                             ? classify_ssh_stderr(fmt::format("password {}", user), out->err)
                             : fmt::format("password {}: login check exited {}", user, out->status.code_or(-1)));
  }
  co_return o;
}

// Numbered placeholders let the address appear twice, in the opening words and in the stale
// address hint. Whether the key file exists is looked up here, when the message is built.
AppError all_failed(const SshTarget& t, const std::vector<std::string>& attempts) {
  const fs::path key = ssh_identity::tovvm_key_path();
  std::string desc = present(key) ? fmt::format("present at {}", key.string())
                                 : fmt::format("MISSING at {} — peer expects tovvm-managed key", key.string());
  return failed(fmt::format(
      "ssh to {0} failed: tovvm key {1}. Per-attempt: {2}. If the per-attempt lines say 'Permission denied "
      "(publickey)', the tovvm key in this process's $HOME doesn't match the key authorized inside the guest — "
      "verify both processes resolve `~/.tovu/keys/id_tovvm` to the same file (tovvmd inherits the desktop's $HOME "
      "on macOS). If they say 'Operation timed out' or 'No route to host', the guest IP {0} is stale; restart the VM "
      "on the owning machine.",
      t.address, desc, fmt::join(attempts, "; ")));
}

}  // namespace

// Host keys are filed under this name instead of the address, so a guest that gets a new DHCP
// address still matches its remembered key. The sandbox abc becomes tovvm-abc.
std::string host_key_alias(std::string_view sandbox_id) { return fmt::format("tovvm-{}", sandbox_id); }

// The path and alias here must stay equal to those in seed_known_hosts, or a seeded key would not
// be found. Without a data directory both fields stay unset, and ssh_base_args takes its other
// branch.
SshTarget sandbox_target(std::string_view sandbox_id, std::string address, std::uint16_t port) {
  SshTarget t{std::move(address), port};
  if (auto dir = utils::get_tovu_data_dir()) {
    t.known_hosts = *dir / "sandboxes" / std::string(sandbox_id) / "known_hosts";
    t.host_key_alias = host_key_alias(sandbox_id);
  }
  return t;
}

// Copies only address and port, so a connection to this target neither reads nor adds to the
// sandbox's remembered keys.
SshTarget probe_target(const SshTarget& target) { return SshTarget{target.address, target.port}; }

// Writes one line made of alias, space and key, the shape knows_alias looks for, so later
// connections demand exactly this key. The key must already be in known_hosts form, with its type
// in front.
Result<void> seed_known_hosts(std::string_view sandbox_id, std::string_view key) {
  auto dir = utils::get_tovu_data_dir();
  if (!dir) return std::unexpected(dir.error());
  const fs::path path = *dir / "sandboxes" / std::string(sandbox_id) / "known_hosts";
  auto w = persistence::write_file_durably(path, fmt::format("{} {}\n", host_key_alias(sandbox_id), key));
  if (!w) return std::unexpected(AppError::internal_error(fmt::format("write {}: {}", path.string(), w.error().message())));
  return {};
}

// The destination must remain the last element, because ssh_command takes it off the end to put
// further options before it.
std::vector<std::string> ssh_base_args(const SshTarget& t, std::string_view user) {
  std::vector<std::string> a;
  if (t.known_hosts && t.host_key_alias) {
    // A remembered key must match; a sandbox without one yet learns the first it meets.
    const bool known = knows_alias(*t.known_hosts, *t.host_key_alias);
    a.insert(a.end(), {"-o", known ? "StrictHostKeyChecking=yes" : "StrictHostKeyChecking=accept-new", "-o",
                       "UserKnownHostsFile=" + t.known_hosts->string(), "-o", "HostKeyAlias=" + *t.host_key_alias});
  } else {
    a.insert(a.end(), {"-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null"});
  }
  // ConnectTimeout is in seconds and bounds each login try against a host that does not answer.
  a.insert(a.end(), {"-o", "ConnectTimeout=8", "-o", "LogLevel=ERROR"});
  const fs::path key = ssh_identity::tovvm_key_path();
  // IdentitiesOnly keeps ssh from offering keys held by an agent, which could use up the server's
  // allowed tries before this one. Without the key file ssh falls back to its own default
  // identities.
  if (present(key)) a.insert(a.end(), {"-i", utils::utf8_lossy(key.string()), "-o", "IdentitiesOnly=yes"});
  if (t.port != 22) a.insert(a.end(), {"-p", std::to_string(t.port)});
  a.push_back(fmt::format("{}@{}", user, t.address));
  return a;
}

// False covers both a program that cannot be started and one that exits with an error. The answer
// is not cached, so each call starts a process.
asio::awaitable<bool> sshpass_available() {
  proc::Command c{.program = "sshpass", .args = {"-V"}, .inherit_env = true, .out = proc::Stdio::Null,
                  .err = proc::Stdio::Null};
  auto out = co_await proc::run(c);
  co_return out && out->status.success();
}

// Keeps just the last line of the filtered text, where ssh normally puts the deciding error. With
// label "key root", a notice followed by "Permission denied" gives "key root: Permission denied".
std::string classify_ssh_stderr(std::string_view label, std::string_view stderr_text) {
  std::string cleaned = utils::filter_ssh_stderr(stderr_text);
  // Trimming comes first, because a trailing newline would otherwise make the last line empty. The
  // view points into cleaned, which must outlive it.
  std::string_view t = utils::trim_unicode_space(cleaned);
  std::string desc;
  if (t.empty()) desc = "(no stderr — likely connect timeout or unreachable host)";
  else {
    auto nl = t.rfind('\n');
    desc = std::string(nl == std::string_view::npos ? t : t.substr(nl + 1));
  }
  return fmt::format("{}: {}", label, desc);
}

// Tells apart a host that accepts, one that answers with a refusal, and one that does not answer
// within two seconds. The caller looks for a new address only in the last case.
asio::awaitable<TcpPreflight> preflight_tcp_reachable(std::string address, std::uint16_t port) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code pec;
  // Only a literal IP address is accepted; a host name is not resolved and counts as unreachable.
  auto addr = asio::ip::make_address(address, pec);
  if (pec) co_return TcpPreflight::Unreachable;
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  asio::steady_timer timer(ex, std::chrono::seconds(2));
  const asio::ip::tcp::endpoint ep(addr, port);
  // The first operation to finish cancels the other. as_tuple delivers errors as values, so a
  // refused connection counts as finished at once; as an exception it would leave the operator
  // waiting for the timer.
  auto r = co_await (socket.async_connect(ep, asio::as_tuple(asio::use_awaitable)) ||
                     timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Index 0 is the connect and index 1 the timer, so anything but 0 is a timeout.
  if (r.index() != 0) co_return TcpPreflight::Unreachable;
  auto [ec] = std::get<0>(r);
  boost::system::error_code ignored;
  socket.close(ignored);
  if (!ec) co_return TcpPreflight::Reachable;
  co_return ec == asio::error::connection_refused ? TcpPreflight::Refused : TcpPreflight::Unreachable;
}

// Finds a working login with a harmless command first, so the real command is started once, under
// a login already shown to work.
Task<ExecuteCommandResponse> exec(SshTarget target, std::string command) {
  CO_TRY_ASSIGN(probe, co_await probe_logins(target, true));
  if (!probe.login) co_return std::unexpected(all_failed(target, probe.attempts));
  auto out = co_await run_child(ssh_command(target, probe.login->user, one(command), probe.login->password, false));
  if (!out) {
    co_return std::unexpected(failed(fmt::format("spawn {} failed: {}", probe.login->password ? "sshpass" : "ssh",
                                                 out.error().text())));
  }
  co_return to_response(*out);
}

// Skips the probe and runs the command itself as each key user. An empty optional means each try
// ended in 255, which leaves the caller free to choose another way in.
Task<std::optional<ExecuteCommandResponse>> try_exec_key_only(SshTarget target, std::string command) {
  for (auto user : kKeyUsers) {
    auto out = co_await run_child(ssh_command(target, user, one(command), false, false));
    if (!out) co_return std::unexpected(failed(fmt::format("spawn ssh failed: {}", out.error().text())));
    // A failing status other than 255 is still the command's own result and ends the search.
    if (out->status.code_or(-1) != 255) co_return std::optional(to_response(*out));
  }
  co_return std::optional<ExecuteCommandResponse>();
}

// Only builds the error; the flag picks the wording for the last address tried. The leases are
// read again here, so the sample shows their state at the time of failure.
asio::awaitable<AppError> stale_ip_error(std::string sandbox_id, std::vector<std::string> tried, bool refused) {
  const std::string raw = apple_virt::deterministic_apple_virt_guest_mac(sandbox_id);
  const std::string mac = apple_virt::normalize_mac_address(raw).value_or(raw);
  auto leases = co_await apple_virt::lease_sample_for_sandbox(sandbox_id);
  std::vector<std::string> parts;
  for (const auto& l : leases) parts.push_back(fmt::format("{} hw={} lease={:#x}", l.ip, l.hw_address, l.expiry));
  std::string sample = parts.empty() ? std::string("no DHCP leases match this MAC") : fmt::format("{}", fmt::join(parts, "; "));
  co_return failed(fmt::format(
      "apple_virt: {0} guest unreachable after IP refresh ({1}). IPs tried: [{2}]. Guest MAC {3}. DHCP lease sample: "
      "[{4}]. Inspect with `cat /var/db/dhcpd_leases` and `arp -an | grep -i {3}` on the owning machine; if the lease "
      "is genuinely gone, restart the VM there to force a fresh DHCP cycle.",
      sandbox_id, refused ? "connection refused (sshd not listening)" : "no route to host (EHOSTUNREACH/ENETUNREACH/timeout)",
      fmt::join(tried, " → "), mac, sample));
}

asio::awaitable<RefreshedExec> exec_with_refresh(std::string sandbox_id, SshTarget target, std::string command,
                                                 bool refresh) {
  // The null master selects a one-shot exec. The awaitable is returned directly, with the
  // arguments moved into it, so this function's frame need not stay alive.
  return exec_with_refresh(std::move(sandbox_id), std::move(target), std::move(command), refresh, nullptr);
}

asio::awaitable<RefreshedExec> exec_with_refresh(std::string sandbox_id, SshTarget target, std::string command,
                                                 bool refresh, SshMaster* master) {
  // A fixed endpoint (the loopback forward) with an open master needs no reachability check; a
  // guest address may have moved while the master's connection still looks alive.
  if (master && !refresh && master->is_open_for(target)) {
    auto r = co_await master->exec(target, std::move(command));
    co_return RefreshedExec{std::move(r), std::nullopt};
  }
  spdlog::info("apple_virt: exec_with_refresh entered for {} cached_ip={}", sandbox_id, target.address);
  auto pre = co_await preflight_tcp_reachable(target.address, target.port);
  if (pre == TcpPreflight::Reachable) {
    spdlog::info("apple_virt: {} preflight ok at {}:{}, proceeding to ssh", sandbox_id, target.address, target.port);
    // A placeholder, since Result needs a value before the branch below assigns the real one.
    Result<ExecuteCommandResponse> r = std::unexpected(AppError::internal_error("not run"));
    if (master) r = co_await master->exec(target, std::move(command));
    else r = co_await exec(target, std::move(command));
    co_return RefreshedExec{std::move(r), std::nullopt};
  }
  // A refusal means something answered at this address, so the leases are not consulted.
  if (pre == TcpPreflight::Refused) {
    co_return RefreshedExec{
        std::unexpected(failed(fmt::format(
            "apple_virt: {} guest at {}:{} refused TCP connection — sshd not listening yet, or the VM is "
            "mid-boot/shutdown. Try `tovvm list` on the owning machine to confirm the VM's state.",
            sandbox_id, target.address, target.port))),
        std::nullopt};
  }
  std::optional<boost::asio::ip::address_v4> fresh;
  if (refresh) fresh = co_await apple_virt::refresh_guest_ip_for_sandbox(sandbox_id);
  // Without a different address there is nothing new to try. This covers refresh being off, no
  // lease being found, and a lease that repeats the cached address.
  if (!fresh || fresh->to_string() == target.address) {
    std::vector<std::string> tried{target.address};
    auto e = co_await stale_ip_error(sandbox_id, std::move(tried), false);
    co_return RefreshedExec{std::unexpected(std::move(e)), std::nullopt};
  }
  const std::string fresh_text = fresh->to_string();
  spdlog::info("apple_virt: {} cached guest_ip {} unreachable; refreshed to {} from DHCP lease for MAC {}", sandbox_id,
               target.address, fresh_text, apple_virt::deterministic_apple_virt_guest_mac(sandbox_id));
  auto pre2 = co_await preflight_tcp_reachable(fresh_text, target.port);
  if (pre2 != TcpPreflight::Reachable) {
    std::vector<std::string> tried{target.address, fresh_text};
    auto e = co_await stale_ip_error(sandbox_id, std::move(tried), pre2 == TcpPreflight::Refused);
    co_return RefreshedExec{std::unexpected(std::move(e)), std::nullopt};
  }
  // Copying the target keeps the host key alias and file, so the guest at its new address is still
  // checked against the same remembered key.
  SshTarget next = target;
  next.address = fresh_text;
  Result<ExecuteCommandResponse> r = std::unexpected(AppError::internal_error("not run"));
  if (master) r = co_await master->exec(next, std::move(command));
  else r = co_await exec(next, std::move(command));
  // The new address is handed back only when the exec gave a result. An empty second field tells
  // the caller that there is no proven address to take over.
  if (!r) co_return RefreshedExec{std::move(r), std::nullopt};
  co_return RefreshedExec{std::move(r), fresh_text};
}

// The writer is held by reference, so it must stay alive until the task has finished.
Task<void> stream_exec(SshTarget target, std::string guest_command, AsyncWriter& writer) {
  CO_TRY_ASSIGN(probe, co_await probe_logins(target, false));
  // sshpass is checked before passwords are tried, so that its absence gives the install hint
  // rather than a general login failure.
  if (!probe.login) {
    if (!co_await sshpass_available()) {
      co_return std::unexpected(failed(fmt::format("rootfs export requires SSH key auth or sshpass; install with {}", kInstallHint)));
    }
    // This probe goes through the key users again before it reaches the passwords.
    CO_TRY_ASSIGN(pw, co_await probe_logins(target, true));
    if (!pw.login) co_return std::unexpected(failed(fmt::format("ssh to {} failed for all users and auth methods", target.address)));
    probe.login = pw.login;
  }
  const auto& login = *probe.login;
  // The command is wrapped for the user who logs in, so the login has to be settled before this
  // line.
  auto cmd = ssh_command(target, login.user, one(wrap_for_user(guest_command, login.user)), login.password, false);
  co_return co_await stream_command_stdout(std::move(cmd), login.password ? "sshpass" : "ssh", writer);
}

// Builds one shell line that resets the terminal, changes directory and starts a login shell. For
// /work the middle part is "; cd /work 2>/dev/null".
std::string interactive_remote_command(const std::optional<std::string>& working_dir) {
  std::string out = "stty sane opost onlcr icrnl echo 2>/dev/null || true";
  if (working_dir) {
    const std::string& d = *working_dir;
    // A path made only of these characters goes in unquoted. An empty path, or one with a space or
    // a tilde, goes through shell_quote, so the guest's shell sees it as one word.
    bool bare = !d.empty() && d.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789@%+=:,./-_") ==
                                  std::string::npos;
    // The parts are joined with semicolons, so a directory that cannot be entered does not stop
    // the shell from starting.
    out += "; cd " + (bare ? d : shell_quote(d)) + " 2>/dev/null";
  }
  // SHELL is expanded in the guest, with /bin/sh as fallback. exec replaces the outer shell, so
  // the session ends with the login shell's own status.
  out += "; exec ${SHELL:-/bin/sh} -l";
  return out;
}

// Each try is a full session on the caller's terminal, with no probe before it. A status other
// than 255 counts as a session that took place, and its code is dropped.
Task<void> interactive_shell(SshTarget target, std::optional<std::string> working_dir) {
  const std::string remote = interactive_remote_command(working_dir);
  // The lambda captures locals by reference, so each attempt must be awaited while this frame is
  // alive.
  auto attempt = [&](std::string_view user, bool password) -> asio::awaitable<Result<int>> {
    auto c = ssh_command(target, user, one(remote), password, true);
    c.in = c.out = c.err = proc::Stdio::Inherit;
    // Staying in the caller's process group lets ssh read the terminal; a background group would
    // be stopped for trying.
    c.group = proc::Group::Inherit;
    auto child = proc::spawn(co_await asio::this_coro::executor, c);
    if (!child) co_return std::unexpected(child.error());
    auto st = co_await child->wait();
    if (!st) co_return std::unexpected(st.error());
    co_return st->code_or(-1);
  };
  for (auto user : kKeyUsers) {
    auto r = co_await attempt(user, false);
    if (!r) co_return std::unexpected(failed(fmt::format("spawn ssh -t failed: {}", r.error().text())));
    if (*r != 255) co_return Result<void>{};
  }
  if (!co_await sshpass_available()) {
    co_return std::unexpected(failed(fmt::format(
        "interactive shell requires sshpass when no key is provisioned. Install with: {}", kInstallHint)));
  }
  for (auto user : kPasswordUsers) {
    auto r = co_await attempt(user, true);
    if (!r) co_return std::unexpected(failed(fmt::format("spawn sshpass ssh failed: {}", r.error().text())));
    if (*r != 255) co_return Result<void>{};
  }
  co_return std::unexpected(failed(fmt::format("interactive ssh to {} failed for all auth methods", target.address)));
}


// ---- the control master ------------------------------------------------------------------------

namespace {

// A Unix socket path holds at most 107 bytes: a deep data directory gets a private folder
// under /tmp instead of the sandbox's own.
constexpr std::size_t kMaxSocketPath = 100;

// The options go in front of the destination, which `tail` arguments follow.
proc::Command with_options(proc::Command c, std::size_t tail, const std::vector<std::string>& options) {
  // tail is the number of remote words after the destination. With tail 0 the options go in just
  // before the last element, which also keeps them behind the ssh word when sshpass leads.
  c.args.insert(c.args.end() - static_cast<std::ptrdiff_t>(tail + 1), options.begin(), options.end());
  return c;
}

// ControlPath expands % tokens.
std::string control_path(const fs::path& socket) {
  std::string out;
  for (char ch : socket.string()) {
    // A literal percent sign must be doubled, so a%b becomes a%%b. Other code uses the plain
    // socket path.
    if (ch == '%') out += '%';
    out += ch;
  }
  return out;
}

}  // namespace

// Keeps the process together with the endpoint it was opened for. It owns the child, so destroying
// this object ends the master.
struct SshMaster::Open {
  proc::Child child;
  fs::path socket;
  std::string address;
  std::uint16_t port = 0;
  Login login;
};

SshMaster::SshMaster(std::string sandbox_id) : sandbox_id_(std::move(sandbox_id)) {}

// The master is closed before its folder goes, as its socket and log live there. Only a folder
// created under /tmp is removed; one in the sandbox's data stays.
SshMaster::~SshMaster() {
  close();
  std::error_code ec;
  if (tmp_dir_) fs::remove_all(dir_, ec);
}

fs::path SshMaster::socket_path() const { return dir_ / "master.sock"; }

bool SshMaster::is_open_for(const SshTarget& target) {
  std::lock_guard lk(mu_);
  if (!open_ || open_->address != target.address || open_->port != target.port) return false;
  // A master on its way out has taken its socket away before it ends.
  std::error_code ec;
  if (!fs::exists(open_->socket, ec)) return false;
  // A result that holds no status means the process is still running. A failed query counts as not
  // open, which makes ensure_open start afresh.
  auto st = open_->child.try_wait();
  return st && !*st;
}

void SshMaster::close() {
  std::unique_ptr<Open> gone;
  {
    std::lock_guard lk(mu_);
    // Moving the pointer out leaves open_ null, so a second close does nothing. The child is
    // released at the end of the function, after the lock has been dropped.
    gone = std::move(open_);
  }
  // The child's release kills and reaps the master.
  if (gone) {
    std::error_code ec;
    fs::remove(gone->socket, ec);
  }
}

// Tries each login until one yields a master that can run a command, and stores it in open_. It
// expects the caller to hold opening_, since it works on the shared folder, socket and log.
Task<void> SshMaster::open_once(const SshTarget& target) {
  if (dir_.empty()) {
    auto data = utils::get_tovu_data_dir();
    fs::path dir = data ? *data / "sandboxes" / sandbox_id_ / "ssh-master" : fs::path();
    // The slash and master.sock take 12 bytes, so a folder of 88 bytes just fits the limit of 100
    // and one of 89 goes to /tmp. So does a missing data directory.
    if (dir.empty() || (dir / "master.sock").string().size() > kMaxSocketPath) {
      // mkdtemp replaces the X characters in place, so it needs a writable string.
      std::string tmpl = "/tmp/tovvm-ssh-XXXXXX";
      if (!::mkdtemp(tmpl.data())) co_return std::unexpected(failed(fmt::format("ssh master folder: {}", std::strerror(errno))));
      dir = tmpl;
      tmp_dir_ = true;
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    // One check serves both calls: if the folder could not be created, setting its permissions
    // fails as well.
    fs::permissions(dir, fs::perms::owner_all, ec);
    if (ec) co_return std::unexpected(failed(fmt::format("ssh master folder {}: {}", dir.string(), ec.message())));
    // Set only once the folder is ready, so later openings reuse it and a failed setup is tried
    // again.
    dir_ = dir;
  }
  const fs::path socket = socket_path();
  const fs::path log = dir_ / "master.log";
  std::vector<Login> logins;
  for (auto user : kKeyUsers) logins.push_back(Login{std::string(user), false});
  const bool with_passwords = co_await sshpass_available();
  if (with_passwords)
    for (auto user : kPasswordUsers) logins.push_back(Login{std::string(user), true});
  std::vector<std::string> attempts;
  auto ex = co_await asio::this_coro::executor;
  for (const auto& login : logins) {
    const std::string label = fmt::format("{} {}", login.password ? "password" : "key", login.user);
    std::error_code ec;
    // The wait below takes the socket's existence as proof of login, so one left by an earlier try
    // must go first. An old log would put that try's error under this login.
    fs::remove(socket, ec);
    fs::remove(log, ec);
    // ControlPersist=no keeps the master in the foreground, so the spawned child is the master and
    // can be watched and killed. Its errors go to the log because its stderr is the null device.
    std::vector<std::string> opts{"-M", "-N", "-S", control_path(socket), "-o", "ControlPersist=no",
                                  "-E", log.string(), "-o", "ServerAliveInterval=15"};
    auto cmd = with_options(ssh_command(target, login.user, {}, login.password, false), 0, opts);
    cmd.in = cmd.out = cmd.err = proc::Stdio::Null;
    auto child = proc::spawn(ex, cmd);
    if (!child) co_return std::unexpected(failed(fmt::format("spawn ssh failed: {}", child.error().text())));
    // The socket appears once the login has succeeded; a refused login ends the master.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::optional<std::string> failure;
    while (!fs::exists(socket, ec)) {
      auto st = child->try_wait();
      // Only a known exit ends the wait here; if the status query fails, polling goes on until the
      // deadline.
      if (st && *st) {
        failure = classify_ssh_stderr(label, utils::read_file_bytes(log).value_or(""));
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        failure = fmt::format("{}: no connection within 30s", label);
        break;
      }
      asio::steady_timer t(ex, std::chrono::milliseconds(20));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (!failure) {
      // The one probe of this connection.
      auto probe = co_await apple_virt::mux_run(socket, "true");
      if (probe.output && probe.output->status.code_or(-1) == 0) {
        // The child is moved into the new object, so leaving this loop does not end the master. On
        // a failed try it stays local and is released before the next login starts.
        auto next = std::make_unique<Open>(Open{std::move(*child), socket, target.address, target.port, login});
        // mu_ is taken just for the pointer swap and is not held across a co_await.
        std::lock_guard lk(mu_);
        open_ = std::move(next);
        co_return Result<void>{};
      }
      failure = probe.output ? fmt::format("{}: login check exited {}", label, probe.output->status.code_or(-1))
                             : fmt::format("{}: login check: {}", label, probe.error);
    }
    attempts.push_back(std::move(*failure));
  }
  if (!with_passwords) attempts.emplace_back("sshpass: not installed");
  co_return std::unexpected(all_failed(target, attempts));
}

Task<void> SshMaster::ensure_open(const SshTarget& target) {
  // Held across the whole opening, so callers that arrive together wait here. Those behind the
  // first then find its master open and return without starting another.
  auto guard = co_await opening_->write();
  if (is_open_for(target)) co_return Result<void>{};
  // Drops a master that has died or belongs to another address or port before a new one uses the
  // same socket path.
  close();
  co_return co_await open_once(target);
}

// Repeats ensure_open with a pause of 250 ms while a guest comes up. The deadline is checked
// between tries, not inside one, so the call can last longer than the timeout.
Task<void> SshMaster::open_within(SshTarget target, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto ex = co_await asio::this_coro::executor;
  // This text survives only if the timeout is zero or negative, because each try replaces it.
  std::string last = "no attempts succeeded";
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = co_await ensure_open(target);
    if (r) co_return Result<void>{};
    last = r.error().message();
    asio::steady_timer t(ex, std::chrono::milliseconds(250));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // The cast drops fractions, so a timeout of 1500 ms is reported as 1s.
  co_return std::unexpected(failed(fmt::format("guest SSH not reachable at {} within {}s: {}", target.address,
                                               std::chrono::duration_cast<std::chrono::seconds>(timeout).count(), last)));
}

// Makes at most two passes: the second happens only if the first found the master gone before the
// command was sent.
Task<ExecuteCommandResponse> SshMaster::exec(SshTarget target, std::string command) {
  for (int attempt = 1;; ++attempt) {
    CO_TRY(co_await ensure_open(target));
    fs::path socket;
    {
      // The path is copied under the lock, because another task may close the master while this
      // one waits for its command.
      std::lock_guard lk(mu_);
      if (!open_) co_return std::unexpected(failed("ssh master closed"));
      socket = open_->socket;
    }
    // The session goes to the master directly: no ssh client process per command.
    auto run = co_await apple_virt::mux_run(socket, command);
    if (run.output) co_return to_response(*run.output);
    // Nothing was sent to a master that had gone: a new one runs the command, still once.
    if (!run.sent && attempt == 1) {
      close();
      continue;
    }
    // Once the command may have reached the guest it is not repeated, since it could then run
    // twice.
    co_return std::unexpected(failed(fmt::format("ssh to {} over its control master failed: {}", target.address, run.error)));
  }
}

}  // namespace kel_ctrl::driver::apple_virt_ssh
