// The shell-session and display-session relays: a guest's SSH or VNC port made reachable
// through a peer-to-peer relay server, one per sandbox kept in the API state.
#include "api/relay_handlers.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "api/handler_support.hpp"
#include "codec/node.hpp"
#include "driver/apple_virt_ssh.hpp"
#include "driver/ssh_bootstrap.hpp"
#include "http/forward_client.hpp"
#include "proc/child.hpp"
#include "proxy/lookups.hpp"
#include "runtime/sleep.hpp"
#include "tov_proxy/server.hpp"
#include "utils/askpass.hpp"
#include "utils/data_dir.hpp"
#include "utils/text.hpp"
#include "utils/unicode_text.hpp"

namespace kel_ctrl::api {

namespace asio = boost::asio;
using asio::awaitable;

// Each call of the returned function starts one server and hands back its URL together with shared
// ownership of it. The URL is read before the pointer is moved into the result. The lambda
// captures nothing and takes its arguments by value, so they live in the coroutine frame across
// the suspension. A failed start comes back as the joined error text, which the callers put into
// their own message.
RelayStarter default_relay_starter() {
  return [](std::string host, std::uint16_t port,
            std::optional<std::string> relay_url) -> awaitable<std::expected<StartedRelay, std::string>> {
    auto started = co_await tov_proxy::Server::start_with_host(std::move(host), port, std::move(relay_url));
    if (!started) co_return std::unexpected(started.error().joined());
    auto server = std::make_shared<tov_proxy::Server>(std::move(*started));
    StartedRelay relay;
    relay.connection_url = server->connection_url();
    relay.server = std::move(server);
    co_return relay;
  };
}

// Does nothing when the drop-in file already exists. Otherwise it writes the file, then tries to
// restart `ssh`, then `sshd`, then to signal the pid from /run/sshd.pid. The closing `|| true`
// lets the marker be printed even if none of these worked, so `ssh-password-fixed` in the output
// tells the caller that the file was written by this run.
const std::string kPasswordDropIn =
    "test -f /etc/ssh/sshd_config.d/50-tovu.conf || (echo 'PasswordAuthentication yes' > "
    "/etc/ssh/sshd_config.d/50-tovu.conf && chmod 644 /etc/ssh/sshd_config.d/50-tovu.conf && (systemctl restart ssh "
    "2>/dev/null || systemctl restart sshd 2>/dev/null || kill -HUP $(cat /run/sshd.pid 2>/dev/null) 2>/dev/null || "
    "true) && echo 'ssh-password-fixed')";

namespace {

// 127.0.0.0/8, 0.0.0.0, :: and ::1: an address that names this host, not the guest.
bool names_this_host(const std::string& address) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  // Text that does not parse as an IP literal, such as a host name, counts as not naming this
  // host.
  if (ec) return false;
  if (ip.is_v4()) return ip.to_v4().to_bytes()[0] == 127 || ip.to_v4().is_unspecified();
  return ip.to_v6().is_unspecified() || ip.to_v6().is_loopback();
}

// The refusal is an ordinary invalid request whose text starts with `not_owner:`. The two relay
// functions use it when an apple_virt sandbox reports no address here, and the shell session also
// when the address is this host's own SSH port.
AppError not_owner(const std::string& id, const std::string& address, std::string_view request) {
  return AppError::invalid_request(fmt::format(
      "not_owner: this daemon has no live handle for apple_virt sandbox {} (get_sandbox_ip resolved to {}). The cloud "
      "routed the {} request to the wrong daemon; the desktop should re-locate the owning daemon and retry.",
      id, address, request));
}

std::optional<std::string> relay_url_from_env() { return env_value("TOVU_RELAY_URL"); }

// Opens a connection and closes it at once without sending anything, so true means only that
// something accepted it within `limit`. `why` is written on failure alone and may be null.
awaitable<bool> tcp_reachable(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit,
                              std::string* why = nullptr) {
  auto connected = co_await http::connect_with_timeout(host, port, limit);
  if (!connected) {
    if (why) *why = connected.error().message;
    co_return false;
  }
  boost::system::error_code ec;
  connected->close(ec);
  co_return true;
}

// The body's keys; anything that is not a readable request counts as none.
awaitable<std::vector<std::string>> requested_keys(Request& req) {
  std::vector<std::string> keys;
  const std::string* type = req.header("content-type");
  // The first 16 characters are exactly the length of `application/json`, so a parameter such as
  // `; charset=utf-8` after them does not matter.
  if (!req.body || !type || !iequals(std::string_view(*type).substr(0, 16), "application/json")) co_return keys;
  auto body = co_await req.body->read_all(kDefaultBodyLimit);
  if (!body || body->empty()) co_return keys;
  auto node = codec::parse_json_text(*body);
  if (!node || node->kind != codec::Node::Kind::Object) co_return keys;
  int seen = 0;
  // Keys gather here and `keys` stays empty, so that each early return drops everything read so
  // far. For `["k1", 5]` the result is no keys at all, not just `k1`. An explicit null is accepted
  // and adds none.
  std::vector<std::string> found;
  for (const auto& m : node->members) {
    if (m.key != "ssh_public_keys") continue;
    if (++seen > 1) co_return keys;  // a repeated field makes the body unreadable
    if (m.value.is_null()) continue;
    if (m.value.kind != codec::Node::Kind::Array) co_return keys;
    for (const auto& item : m.value.items) {
      if (item.kind != codec::Node::Kind::String) co_return keys;
      found.push_back(item.text);
    }
  }
  co_return found;
}

// Only images named `macos-` have a user to report. The live guest is asked first, and the stored
// metadata serves when it gives no answer. An empty result is passed on to the client as null, not
// as an error.
awaitable<std::optional<std::string>> ssh_user_for(sandbox::SandboxManager& manager, const std::string& id,
                                                   const std::string& image) {
  if (!image.starts_with("macos-")) co_return std::nullopt;
  auto live = co_await manager.apple_virt_macos_guest_user(id);
  if (live) co_return live;
  auto stored = manager.state().persistence.load_sandbox_metadata(id);
  if (stored) co_return stored->macos_guest_user;
  co_return std::nullopt;
}

// `user` has two levels: an empty outer optional leaves `ssh_user` out, while an empty inner one
// writes it as null. Passing a plain optional string fills the outer level, so a macOS guest with
// an unknown user gives `"ssh_user":null`, and passing `std::nullopt` gives no such key. An absent
// host or port is left out too.
nlohmann::json answer(std::string url, std::optional<std::string> host, std::optional<std::uint16_t> port,
                     std::optional<std::optional<std::string>> user) {
  nlohmann::json j = nlohmann::json::object();  // keys sorted
  j["connection_url"] = std::move(url);
  if (host) j["ssh_host"] = *host;
  if (port) j["ssh_port"] = *port;
  if (user) j["ssh_user"] = *user ? nlohmann::json(**user) : nlohmann::json(nullptr);
  return j;
}

HttpResponse json_ok(const nlohmann::json& j) {
  HttpResponse r;
  r.status = 200;
  r.headers.emplace_back("content-type", "application/json");
  r.body = codec::dump_compact(j);
  return r;
}

// Swaps in the new relay under the write lock. `replaced` is declared before the lock and so is
// destroyed after it; moving it inside the locked part would make other sessions wait while a
// server is torn down. The shell and the display session both store through here, each with its
// own map.
awaitable<void> store_relay(const std::shared_ptr<ShellSessionMap>& map, const std::string& id, StartedRelay relay) {
  std::optional<ShellSession> replaced;  // dropped outside the lock
  auto lock = co_await map->lock.write();
  if (auto it = map->map.find(id); it != map->map.end()) replaced = std::move(it->second);
  map->map.insert_or_assign(id, ShellSession{relay.connection_url, std::move(relay.server)});
  lock.unlock();
}

// How the probe hands over the password. At least one of the two must be set before
// `probe_command` is called, because it dereferences `askpass` whenever `sshpass` is false.
struct ProbeLogin {
  bool sshpass = false;
  std::optional<std::filesystem::path> askpass;
};

// Builds one login attempt that runs `echo ssh-ok` in the guest. The password travels in the
// child's environment and not among the arguments, where a process listing would show it.
proc::Command probe_command(const ProbeLogin& login, const std::string& id, const std::string& address,
                            std::uint16_t port) {
  proc::Command c{.inherit_env = true};
  std::vector<std::string> args = {"-p", std::to_string(port)};
  // The guest's key is remembered per sandbox, as for every other login.
  auto target = driver::apple_virt_ssh::sandbox_target(id, address, port);
  // With both values present, the key is stored under the alias instead of the address, so a guest
  // that comes back at another address or port still matches its entry. `accept-new` takes an
  // unknown key the first time but refuses a changed one.
  if (target.known_hosts && target.host_key_alias) {
    args.insert(args.end(), {"-o", "StrictHostKeyChecking=accept-new", "-o",
                             "UserKnownHostsFile=" + target.known_hosts->string(), "-o",
                             "HostKeyAlias=" + *target.host_key_alias});
  } else {
    args.insert(args.end(), {"-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null"});
  }
  // Public keys are switched off so that a key held by the daemon's user cannot make the probe
  // succeed; the answer has to come from a password login.
  args.insert(args.end(), {"-o", "ConnectTimeout=3", "-o", "PreferredAuthentications=password", "-o",
                           "PubkeyAuthentication=no", fmt::format("tovu@{}", address), "echo ssh-ok"});
  const std::string password = utils::guest_login_password();
  if (login.sshpass) {
    c.program = "sshpass";
    c.args = {"-e", "ssh"};
    c.args.insert(c.args.end(), args.begin(), args.end());
    c.env.emplace_back("SSHPASS", password);
  } else {
    c.program = "ssh";
    c.args = std::move(args);
    // ssh normally asks on the terminal. `force` makes it run the askpass program even when there
    // is one, and `DISPLAY` is set for ssh builds that use askpass only when that variable is
    // present.
    c.env.emplace_back("SSH_ASKPASS", login.askpass->string());
    c.env.emplace_back("SSH_ASKPASS_REQUIRE", "force");
    c.env.emplace_back("DISPLAY", ":");
    c.env.emplace_back(std::string(utils::kAskpassPasswordEnv), password);
  }
  c.in = proc::Stdio::Null;
  return c;
}

// Password logins until one answers; false when none did.
awaitable<bool> probe_password_login(const ApiState& state, const std::string& id, const std::string& address,
                                     std::uint16_t port) {
  ProbeLogin login;
  {
    proc::Command v{.program = "sshpass", .args = {"-V"}, .inherit_env = true};
    auto ran = co_await proc::run(std::move(v));
    // What counts is whether the program could be run at all; its exit code is not looked at.
    login.sshpass = ran.has_value();
  }
  // The helper is written even when sshpass was found, but a failure matters only when there is no
  // sshpass to fall back on.
  auto askpass = utils::write_askpass_script();
  if (askpass) login.askpass = *askpass;
  if (!login.sshpass && !login.askpass) {
    spdlog::warn("SSH probe skipped for {}:{}: askpass helper could not be written: {}", address, port,
                 askpass.error().message());
    co_return false;
  }
  const int attempts = state.relay_timings->probe_attempts;
  spdlog::info("SSH probe starting for {}:{} (auth={}); to try by hand: ssh -p {} tovu@{}", address, port,
               login.sshpass ? "sshpass" : "SSH_ASKPASS", port, address);
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    std::string why;
    // This check only feeds the log lines. The ssh login is tried even after a failed connect, so
    // the round is decided by the login alone.
    bool tcp = co_await tcp_reachable(address, port, state.relay_timings->tcp_precheck, &why);
    if (!tcp) {
      if (why.find("timed out") != std::string::npos || why.find("timeout") != std::string::npos) why = "timeout (2s)";
      spdlog::info("SSH probe {}/{}: TCP connect to {}:{} failed — {}", attempt, attempts, address, port, why);
    }
    const char* tcp_text = tcp ? "ok" : "FAIL";
    // Success is the text `ssh-ok` in the command's output, not the exit code, because only a
    // shell that really ran in the guest can print it.
    auto out = co_await proc::run(probe_command(login, id, address, port));
    if (!out) {
      spdlog::info("SSH probe attempt {}/{} on {}:{}: tcp={}, spawn_error={}", attempt, attempts, address, port,
                   tcp_text, out.error().message());
    } else if (utils::utf8_lossy(out->out).find("ssh-ok") != std::string::npos) {
      spdlog::info("SSH ready via password auth on {}:{} (attempt {})", address, port, attempt);
      co_return true;
    } else {
      const std::string code = out->status.code ? fmt::format("Some({})", *out->status.code) : "None";
      spdlog::info("SSH probe attempt {}/{} on {}:{}: tcp={}, exit={}, stderr={}", attempt, attempts, address, port,
                   tcp_text, code, utils::trim_ascii_space(utils::utf8_lossy(out->err)));
    }
    // Each failed round ends with this pause, the last one included, so the longest wait grows
    // with `probe_attempts` times the sum of the connect check, the ssh run and `probe_wait`.
    co_await runtime::sleep_for(state.relay_timings->probe_wait);
  }
  spdlog::warn("SSH readiness check timed out on {}:{}, proceeding anyway", address, port);
  co_return false;
}

}  // namespace

// Runs the merge script inside the guest, so the sandbox must already be running. A command that
// could not be run and a script that exited nonzero both become internal errors, the second with
// the trimmed stdout and stderr. Callers stop on either, so no session is returned without the
// keys that were asked for.
awaitable<Result<void>> install_shell_session_ssh_keys(sandbox::SandboxManager manager, std::string id,
                                                       std::vector<std::string> keys) {
  if (keys.empty()) co_return Result<void>{};
  auto ran = co_await manager.execute(id, driver::ssh_bootstrap::merge_authorized_keys_command(keys));
  if (!ran)
    co_return std::unexpected(
        AppError::internal_error(fmt::format("Failed to install SSH public keys for sandbox {}: {}", id, ran.error().message())));
  if (ran->exit_code != 0)
    co_return std::unexpected(AppError::internal_error(fmt::format(
        "Failed to install SSH public keys for sandbox {} (guest-side merge script exited {}). stdout: {} | stderr: {}",
        id, ran->exit_code, utils::trim_ascii_space(ran->stdout), utils::trim_ascii_space(ran->stderr))));
  spdlog::info("shell-session: installed {} ssh public key(s) on sandbox {} (merge ok)", keys.size(), id);
  co_return Result<void>{};
}

// Answers from the stored relay if the sandbox is up and has one. Otherwise it starts the sandbox,
// finds the SSH port, installs the keys, works out the address and starts a relay that is then
// stored. Apple_virt guests get a single TCP check, other backends the password probe. Host and
// port appear in the answer only when the relay was started by this call.
awaitable<Result<nlohmann::json>> shell_session_relay(ApiState state, std::string path_id, std::vector<std::string> keys) {
  if (!state.manager) co_return std::unexpected(no_manager_error());
  auto& manager = *state.manager;
  CO_TRY_ASSIGN(view, co_await manager.get_sandbox(path_id));
  // Later steps use the sandbox's own id; the relay map is keyed by the path's text.
  const std::string id = view.id;
  const bool running = view.status == models::SandboxStatus::Running || view.status == models::SandboxStatus::Ready;
  if (running) {
    std::optional<std::string> url;
    {
      auto lock = co_await state.shell_sessions->lock.read();
      if (auto it = state.shell_sessions->map.find(path_id); it != state.shell_sessions->map.end())
        url = it->second.connection_url;
    }
    // Reusing a relay still installs the keys, since this caller may bring others than the one
    // that opened it. The URL was copied under the read lock, which is released by now, so the
    // slow guest command does not hold up the map.
    if (url) {
      CO_TRY(co_await install_shell_session_ssh_keys(manager, id, keys));
      auto user = co_await ssh_user_for(manager, id, view.image);
      co_return answer(*url, std::nullopt, std::nullopt, user);
    }
  } else {
    // A sandbox that is not up leaves behind a relay from its earlier run, so the entry is removed
    // before the sandbox is started again. As in `store_relay`, the server is destroyed after the
    // lock is released.
    std::optional<ShellSession> stale;
    auto lock = co_await state.shell_sessions->lock.write();
    if (auto it = state.shell_sessions->map.find(path_id); it != state.shell_sessions->map.end()) {
      stale = std::move(it->second);
      state.shell_sessions->map.erase(it);
    }
    lock.unlock();
  }
  CO_TRY(co_await manager.ensure_running(id));
  // A sandbox without an SSH server fails here, before any guest script is sent to it.
  CO_TRY_ASSIGN(port, co_await proxy::get_ssh_port(manager, id));
  CO_TRY(co_await install_shell_session_ssh_keys(manager, id, keys));
  // A VM behind the built-in NAT is reached at its loopback forward, which is the address its
  // handle reports; only a handle that reports none means another daemon has the VM.
  auto reported = co_await proxy::get_sandbox_address(manager, id);
  std::string address = reported.value_or("127.0.0.1");
  // Read again because `view` was taken before the sandbox was made to run.
  CO_TRY_ASSIGN(fresh, co_await manager.get_sandbox(id));

  if (fresh.backend_type == driver::BackendType::AppleVirt) {
    if (!reported || (names_this_host(address) && port == 22))
      co_return std::unexpected(not_owner(id, address, "shell-session"));
    // Tried once, before the relay is started, so that an unreachable guest gives an error and not
    // a URL that leads nowhere.
    if (!co_await tcp_reachable(address, port, state.relay_timings->apple_tcp_check))
      co_return std::unexpected(AppError::internal_error(fmt::format(
          "apple_virt sandbox {} SSH endpoint {}:{} is not reachable from the daemon — confirm the VM is running "
          "locally on the owning machine (`tovvm list` there) and that its guest IP is on the bridge104 network.",
          id, address, port)));
    spdlog::info("apple_virt shell-session: TCP ok on {}:{} for {}, skipping Linux-style password probe", address, port,
                 id);
    auto relay = co_await (*state.start_relay)(address, port, relay_url_from_env());
    if (!relay)
      co_return std::unexpected(
          AppError::internal_error(fmt::format("Failed to start apple_virt shell session proxy: {}", relay.error())));
    // Copied first, because the relay is moved into the map below.
    const std::string url = relay->connection_url;
    spdlog::info("apple_virt shell session started for sandbox {}: {}", id, url);
    co_await store_relay(state.shell_sessions, path_id, std::move(*relay));
    std::optional<std::string> user;
    // The session is already open here, so a failed lookup does not turn into an error; the answer
    // then carries a null `ssh_user`.
    auto again = co_await manager.get_sandbox(id);
    if (again) user = co_await ssh_user_for(manager, id, again->image);
    co_return answer(url, address, port, user);
  }

  if (co_await probe_password_login(state, id, address, port)) {
    auto fixed = co_await manager.execute(id, kPasswordDropIn);
    if (!fixed) spdlog::warn("Could not verify SSH password auth for sandbox {}: {}", id, fixed.error().message());
    else if (fixed->output.find("ssh-password-fixed") != std::string::npos)
      spdlog::info("Enabled SSH password auth for sandbox {}", id);
  }
  // Reached whether or not the probe got a login. A guest that is slow to accept passwords still
  // gets its relay, and the client can retry through it.
  auto relay = co_await (*state.start_relay)(address, port, relay_url_from_env());
  if (!relay)
    co_return std::unexpected(AppError::internal_error(fmt::format("Failed to start shell session proxy: {}", relay.error())));
  const std::string url = relay->connection_url;
  spdlog::info("Shell session started for sandbox {}: {}", id, url);
  co_await store_relay(state.shell_sessions, path_id, std::move(*relay));
  co_return answer(url, address, port, std::nullopt);
}

// The result has three outcomes: an error, an empty port when the handle reports no display, or
// the port. Any failure to get the lease is reported as a missing sandbox. The lease is a local,
// so it is held until `vnc_port` has finished.
awaitable<Result<std::optional<std::uint16_t>>> get_vnc_port(sandbox::SandboxManager manager, std::string id) {
  auto lease = co_await manager.lease_shared(id);
  if (!lease) co_return std::unexpected(AppError::sandbox_not_found(id));
  co_return co_await lease->handle().vnc_port();
}

// Makes sure that the sandbox runs, then finds the VNC endpoint in the way its backend needs: the
// guest endpoint for port 5900 on apple_virt, a loopback port taken from the live handle on
// libvirt. Other backends are refused. Only then is the stored relay looked up or a new one
// started, keyed by the path's text as for shell sessions.
awaitable<Result<nlohmann::json>> display_session_relay(ApiState state, std::string path_id) {
  if (!state.manager) co_return std::unexpected(no_manager_error());
  auto& manager = *state.manager;
  CO_TRY(co_await manager.ensure_running(path_id));
  CO_TRY_ASSIGN(view, co_await manager.get_sandbox(path_id));
  const std::string id = view.id;
  std::string host;
  std::uint16_t port = 0;
  if (view.backend_type == driver::BackendType::AppleVirt) {
    auto reported = co_await proxy::get_sandbox_address(manager, id);
    host = reported.value_or("127.0.0.1");
    // Checked before the endpoint is asked for, since a daemon without a reported address does not
    // hold this VM.
    if (!reported) co_return std::unexpected(not_owner(id, host, "display-session"));
    auto endpoint = co_await proxy::get_guest_endpoint(manager, id, 5900);
    host = endpoint.address;
    port = endpoint.port;
  } else if (view.backend_type == driver::BackendType::Libvirt) {
    CO_TRY_ASSIGN(vnc, co_await get_vnc_port(manager, id));
    if (!vnc)
      co_return std::unexpected(AppError::invalid_request(
          fmt::format("sandbox {} has no VNC display (no graphics device or not running)", id)));
    host = "127.0.0.1";
    port = *vnc;
  } else {
    co_return std::unexpected(
        AppError::invalid_request(fmt::format("display sessions are not supported for sandbox {}'s backend", id)));
  }
  // The lookup comes after the endpoint has been resolved because the answer carries `port` in
  // both cases. That is the VNC port the relay connects to, not a port of the relay. The URL is
  // copied so that the lock can be released at once.
  std::optional<std::string> stored;
  {
    auto lock = co_await state.display_sessions->lock.read();
    if (auto it = state.display_sessions->map.find(path_id); it != state.display_sessions->map.end())
      stored = it->second.connection_url;
  }
  nlohmann::json out = nlohmann::json::object();
  if (stored) {
    out["connection_url"] = *stored;
    out["port"] = port;
    co_return out;
  }
  auto relay = co_await (*state.start_relay)(host, port, relay_url_from_env());
  if (!relay)
    co_return std::unexpected(AppError::internal_error(
        fmt::format("Failed to start display tunnel for {} ({}:{}): {}", path_id, host, port, relay.error())));
  const std::string url = relay->connection_url;
  spdlog::info("display session started for sandbox {}: {} ({}:{})", id, url, host, port);
  co_await store_relay(state.display_sessions, path_id, std::move(*relay));
  out["connection_url"] = url;
  out["port"] = port;
  co_return out;
}

// A missing id is answered with the response that `path_id` built. An unreadable body is no error
// here: the session is opened without installing keys.
awaitable<HttpResponse> create_shell_session(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  auto keys = co_await requested_keys(req);
  auto done = co_await shell_session_relay(state, *id, std::move(keys));
  if (!done) co_return done.error().into_response();
  co_return json_ok(*done);
}

awaitable<HttpResponse> create_display_session(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  auto done = co_await display_session_relay(state, *id);
  if (!done) co_return done.error().into_response();
  co_return json_ok(*done);
}

}  // namespace kel_ctrl::api
