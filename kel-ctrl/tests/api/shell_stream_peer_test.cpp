// The shell stream end to end: a WebSocket client (Python websockets) against the API, whose
// sandboxes log into a guest double (its own network and mount namespaces, sshd, user tovu).
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/api_sandbox_fixture.hpp"
#include "api/relay_handlers.hpp"
#include "daemon/daemon_fixtures.hpp"
#include "driver/guest_command.hpp"
#include "http/client.hpp"
#include "logging.hpp"
#include "pty_session/protocol.hpp"
#include "pty_session/pty_shell_ssh.hpp"
#include "pty_session/registry.hpp"
#include "sandbox/networking_fakes.hpp"
#include "support/child_processes.hpp"
#include "support/guest_double.hpp"
#include "support/nats_server.hpp"
#include "support/tunnel_client.hpp"
#include "support/prerequisite.hpp"

namespace kel_ctrl::test {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kClient = TOVVM_SOURCE_DIR "/kel-ctrl/tests/support/shell_stream_client.py";
constexpr const char* kPassword = "guest-pw-1";

// A guest whose SSH port is whatever the test says; records the commands sent to it.
class RecordingHandle final : public driver::VmHandle {
 public:
  RecordingHandle(std::string address, std::uint16_t ssh, std::shared_ptr<std::vector<std::string>> commands)
      : address_(std::move(address)), ssh_(ssh), commands_(std::move(commands)) {}
  driver::Task<void> start() override { co_return Result<void>{}; }
  driver::Task<void> stop() override { co_return Result<void>{}; }
  driver::Task<models::ExecuteCommandResponse> execute(std::string command) override {
    commands_->push_back(std::move(command));
    co_return models::ExecuteCommandResponse{};
  }
  driver::Task<void> run_interactive_shell(std::optional<std::string>) override {
    co_return std::unexpected(AppError::internal_error("no shell"));
  }
  boost::asio::awaitable<driver::VmMetrics> get_metrics() override { co_return driver::VmMetrics{.running = true}; }
  std::optional<std::uint16_t> ssh_port() const override { return ssh_; }
  std::optional<driver::VmAddresses> vm_addresses() const override { return driver::VmAddresses{address_, address_}; }

 private:
  std::string address_;
  std::uint16_t ssh_;
  std::shared_ptr<std::vector<std::string>> commands_;
};

struct RelayCall {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> relay_url;
};

// A blocking shell-stream client, for tests that interleave opens with other requests.
class WsClient {
 public:
  WsClient(std::uint16_t port, const std::string& sandbox) : ws_(io_) {
    auto& socket = ws_.next_layer();
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    timeval limit{10, 0};  // a read that waits this long reports an error
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ws_.handshake("127.0.0.1", "/sandboxes/" + sandbox + "/shell-stream");
    ws_.text(true);
    ws_.write(asio::buffer(std::string(R"({"type":"init","cols":80,"rows":24})")));
  }
  // The next text frame (output frames are skipped); "closed" once the server closed.
  std::string next_text() {
    for (;;) {
      boost::beast::flat_buffer b;
      boost::system::error_code ec;
      ws_.read(b, ec);
      if (ec == boost::beast::websocket::error::closed) return "closed";
      if (ec) return "error: " + ec.message();
      if (ws_.got_text()) return boost::beast::buffers_to_string(b.data());
    }
  }

 private:
  asio::io_context io_;
  boost::beast::websocket::stream<asio::ip::tcp::socket> ws_;
};

// The queues of every shell the fixture opened: a shell's reader, writer and waiter tasks hold
// them until they end, so all of them expired means every shell let go of the server's loop.
struct OpenedShells {
  std::mutex mutex;
  std::vector<std::weak_ptr<void>> queues;
  void track(const pty_shell_ssh::PtyShellHandle& shell) {
    std::lock_guard lock(mutex);
    queues.insert(queues.end(), {shell.stdin, shell.output, shell.resize, shell.exit});
  }
  bool all_ended() {
    std::lock_guard lock(mutex);
    return std::all_of(queues.begin(), queues.end(), [](const auto& q) { return q.expired(); });
  }
};

asio::awaitable<Result<pty_shell_ssh::PtyShellHandle>> tracked_open(std::shared_ptr<OpenedShells> shells,
                                                                    sandbox::SandboxManager m, std::string id,
                                                                    std::uint16_t cols, std::uint16_t rows,
                                                                    pty_shell_ssh::EnvPairs env,
                                                                    std::optional<std::string> cwd,
                                                                    pty_shell_ssh::SpawnSettings settings) {
  auto shell = co_await pty_shell_ssh::open_ssh_pty_shell(std::move(m), std::move(id), cols, rows, std::move(env),
                                                          std::move(cwd), std::move(settings));
  if (shell) shells->track(*shell);
  co_return std::move(shell);
}

// Opens a shell, then holds it until `*held` turns false: the open is "in flight" meanwhile.
asio::awaitable<Result<pty_shell_ssh::PtyShellHandle>> held_open(pty_session::OpenShell real,
                                                                 std::shared_ptr<std::atomic<int>> opened,
                                                                 std::shared_ptr<std::atomic<bool>> held,
                                                                 sandbox::SandboxManager m, std::string id,
                                                                 std::uint16_t cols, std::uint16_t rows,
                                                                 pty_shell_ssh::EnvPairs env,
                                                                 std::optional<std::string> cwd) {
  auto shell = co_await real(std::move(m), std::move(id), cols, rows, std::move(env), std::move(cwd));
  ++*opened;
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (*held) {
    t.expires_after(std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return shell;
}

using HeldLifecycle = std::shared_ptr<sandbox::LifecycleGuard>;
asio::awaitable<HeldLifecycle> hold_lifecycle(sandbox::SandboxManager m, std::string id) {
  auto guard = co_await m.lock_lifecycle(std::move(id));
  co_return std::make_shared<sandbox::LifecycleGuard>(std::move(guard));
}
// Lets go of the lock on the loop that took it.
asio::awaitable<void> release(HeldLifecycle) { co_return; }

// A frame's "type", or the text itself when it is not JSON ("closed").
std::string type_of(const std::string& text) {
  auto j = json::parse(text, nullptr, false);
  return j.is_object() ? j.value("type", "") : text;
}

// Every file under `dir` with its size and modification time, and the text of `files`.
std::string snapshot(const std::filesystem::path& dir, std::initializer_list<const char*> files) {
  std::string out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    std::error_code e;
    out += it->path().string() + " " + std::to_string(it->is_regular_file(e) ? it->file_size(e) : 0) + " " +
           std::to_string(std::filesystem::last_write_time(it->path(), e).time_since_epoch().count()) + "\n";
  }
  for (const char* f : files) out += std::string(f) + ":" + (std::filesystem::exists(f) ? daemon_test::slurp(f) : "-") + "\n";
  return out;
}

class ShellStreamPeer : public SandboxApiTest {
 protected:
  std::unique_ptr<GuestDouble> guest;
  std::filesystem::path key;
  // Shells log in with the password (sshpass) unless a test turns this off.
  std::shared_ptr<std::atomic<bool>> use_password = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<OpenedShells> opened_shells = std::make_shared<OpenedShells>();

  void SetUp() override {
    SandboxApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (::access(kPython, X_OK) != 0 || capture(std::string(kPython) + " -c 'import websockets' 2>&1; echo $?") != "0\n")
      SKIP_MISSING() << "python3-websockets is not installed";
    key = dir.path() / "client_key";
    ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + key.string()).c_str()), 0);
    std::ifstream pub_in(key.string() + ".pub");
    std::string pub((std::istreambuf_iterator<char>(pub_in)), std::istreambuf_iterator<char>());
    guest = std::make_unique<GuestDouble>(GuestOptions{.password = kPassword, .authorized_key = pub});
    if (!guest->failure().empty()) SKIP_MISSING() << "guest double: " << guest->failure();
    for (const char* id : {"sb-guest", "sb-other", "sb-stop"}) live(id);

    auto& reg = *state.pty_sessions;
    reg.timings.init_timeout = std::chrono::milliseconds(500);
    reg.timings.keep_alive = std::chrono::milliseconds(1500);
    reg.timings.ws.idle = std::chrono::milliseconds(10'000);
    reg.open_shell = [key = key, password = use_password, shells = opened_shells](
                         sandbox::SandboxManager m, std::string id, std::uint16_t cols, std::uint16_t rows,
                         pty_shell_ssh::EnvPairs env, std::optional<std::string> cwd) {
      auto settings = pty_shell_ssh::default_settings(id);
      settings.key_path = *password ? dir_missing() : key;
      settings.password = kPassword;
      return tracked_open(shells, std::move(m), std::move(id), cols, rows, std::move(env), std::move(cwd),
                          std::move(settings));
    };
    serve_again();
  }

  // Settings changed after the server started reach its threads only by way of the test's
  // sockets, which the thread sanitizer cannot follow: a server started after them sees them.
  void serve_again() {
    server.reset();
    server.emplace(state);
  }

  // Sessions and their shells hold channels and descriptors of the server's loop: they end while
  // it still runs, before the fixture destroys it.
  void TearDown() override {
    if (state.pty_sessions && server) {
      // Real relays end on the server's loop, as a stop ends them, not when the loop is gone.
      for (const char* id : {"sb-pass", "sb-askpass"}) (void)call("POST", std::string("/sandboxes/") + id + "/stop");
      for (const char* id : {"sb-guest", "sb-other", "sb-stop", "sb-mine", "sb-fail", "sb-refuse", "sb-pass", "sb-askpass"})
        asio::co_spawn(manager_io, state.pty_sessions->drop_all_for_sandbox(id), asio::use_future).get();
      for (int i = 0; i < 100 && sessions() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // The session tasks release their shells after they leave the registry.
      for (int i = 0; i < 400 && !opened_shells->all_ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
      EXPECT_TRUE(opened_shells->all_ended()) << "a shell still holds the server's loop";
    }
    SandboxApiTest::TearDown();
  }

  static std::filesystem::path dir_missing() { return "/nonexistent/id_tovvm"; }

  void live(const std::string& id) {
    asio::co_spawn(manager_io, make_live(*state.manager, id, id.substr(3), guest->handle(), driver::BackendType::AppleVirt),
                   asio::use_future)
        .get();
  }

  json client(const std::string& scenario, json args = json::object(), const std::string& sandbox = "sb-guest") {
    const std::string cmd = fmt::format("{} {} {} ws://127.0.0.1:{} {} {} 2>&1", kPython, kClient, scenario,
                                        server->port(), sandbox, driver::shell_quote(args.dump()));
    const std::string out = capture(cmd);
    const auto last = out.rfind("\n{");
    const std::string line = out.substr(last == std::string::npos ? 0 : last + 1);
    auto parsed = json::parse(line, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << out;
    return parsed.is_discarded() ? json::object() : parsed;
  }

  // Relays are recorded, not started; `fail` makes the start fail.
  std::shared_ptr<std::vector<RelayCall>> relays = std::make_shared<std::vector<RelayCall>>();
  std::shared_ptr<bool> relay_fails = std::make_shared<bool>(false);
  void record_relays() {
    state.start_relay = std::make_shared<const api::RelayStarter>(
        [calls = relays, fail = relay_fails](std::string host, std::uint16_t port, std::optional<std::string> url)
            -> asio::awaitable<std::expected<api::StartedRelay, std::string>> {
          calls->push_back({host, port, url});
          if (*fail) co_return std::unexpected(std::string("boom"));
          co_return api::StartedRelay{fmt::format("tovp://relay-{}", calls->size()), std::make_shared<int>(1)};
        });
    server.emplace(state);  // the app copies the state
  }
  void live_with(const std::string& id, std::unique_ptr<driver::VmHandle> h, driver::BackendType kind) {
    asio::co_spawn(manager_io, make_live(*state.manager, id, id.substr(3), std::move(h), kind), asio::use_future).get();
  }

  static std::string error_text(const http::Response& r) { return json_of(r).value("error", ""); }

  std::size_t sessions() {
    return asio::co_spawn(manager_io, state.pty_sessions->session_count(), asio::use_future).get();
  }
};

TEST_F(ShellStreamPeer, ReadyThenOutputThenExitCodeAndCloseWithoutStatus) {
  auto r = client("ready_exit");
  ASSERT_TRUE(r.contains("ready")) << r.dump();
  EXPECT_EQ(r["ready"]["type"], "ready");
  EXPECT_EQ(r["ready"]["lastSeq"], 0);
  const std::string sid = r["ready"]["sessionId"];
  EXPECT_EQ(pty_session::parse_uuid(sid), sid);  // lower-case hyphenated
  EXPECT_EQ(r["first_head"], "020000000000000001");
  ASSERT_FALSE(r["texts"].empty()) << r.dump();
  EXPECT_EQ(r["texts"].back(), R"({"type":"exit","code":3})");
  EXPECT_EQ(r["close"], 1005);
  EXPECT_EQ(sessions(), 0u);
}

TEST_F(ShellStreamPeer, AShellLogsInWithTheDaemonsKey) {
  *use_password = false;
  auto r = client("ready_exit");
  ASSERT_FALSE(r["texts"].empty()) << r.dump();
  EXPECT_EQ(r["texts"].back(), R"({"type":"exit","code":3})");
}

TEST_F(ShellStreamPeer, ResizeChangesTheTerminalSizeAndTypesNothing) {
  auto r = client("resize");
  EXPECT_TRUE(r["sized"].get<bool>()) << r["output"];
  EXPECT_FALSE(r["stray"].get<bool>()) << r["output"];
}

TEST_F(ShellStreamPeer, OutputWrittenJustBeforeExitArrivesBeforeTheExitFrame) {
  auto r = client("tail_exit", {{"runs", 50}});
  EXPECT_EQ(r["good"], 50) << r.dump();
}

TEST_F(ShellStreamPeer, ReattachReplaysExactlyTheUnacknowledgedChunks) {
  auto r = client("resume");
  ASSERT_TRUE(r.contains("n")) << r.dump();
  const std::uint64_t n = r["n"], k = r["k"];
  ASSERT_GT(n, 2u);
  EXPECT_EQ(r["ready2"]["lastSeq"], n);
  EXPECT_EQ(r["ready2"]["sessionId"], r["sid"]);
  std::vector<std::uint64_t> want;
  for (auto s = k + 1; s <= n; ++s) want.push_back(s);
  EXPECT_EQ(r["replay_seqs"].get<std::vector<std::uint64_t>>(), want);
  EXPECT_TRUE(r["replay_same"].get<bool>());
  // The first client is closed before the second one is ready.
  EXPECT_EQ(r["first_closed"], 1005);
  EXPECT_EQ(r["ready3"]["type"], "ready");
}

TEST_F(ShellStreamPeer, OpeningRulesAndTheirErrors) {
  auto r = client("opening", {{"other", "sb-other"}});
  auto error_of = [&](const std::string& name) -> json {
    if (!r.contains(name) || r[name]["texts"].empty()) return json{};
    return json::parse(r[name]["texts"][0].get<std::string>());
  };
  struct Case {
    std::string name, code, message_prefix;
  };
  for (const auto& c : std::vector<Case>{
           {"resize", "bad_init", "first frame must be type=init"},
           {"binary", "bad_init", "first frame must be JSON init"},
           {"ping", "bad_init", "expected init, got control frame"},
           {"cols", "bad_init", "init parse: invalid value: integer `70000`, expected u16"},
           {"empty_id", "bad_session_id", "sessionId is not a UUID"},
           {"bad_env", "bad_init", "init parse: invalid environment variable name `A;B`"},
           {"unknown_id", "session_expired", "no such shell session"},
           {"not_json", "bad_init", "init parse: "},
           {"silent", "init_timeout", "no init frame within 30s"},
           {"other_route", "session_expired", "no such shell session"},
       }) {
    auto e = error_of(c.name);
    EXPECT_EQ(e.value("type", ""), "error") << c.name << " " << r.dump();
    EXPECT_EQ(e.value("code", ""), c.code) << c.name;
    EXPECT_TRUE(e.value("message", "").starts_with(c.message_prefix)) << c.name << ": " << e.value("message", "");
    EXPECT_EQ(r[c.name]["close"], 1005) << c.name;
    EXPECT_EQ(r[c.name]["texts"].size(), 1u) << c.name;
  }
  EXPECT_EQ(r["null_id"]["type"], "ready");
  EXPECT_EQ(r["mid_init"], json::parse(R"({"type":"error","code":"bad_frame","message":"init not allowed mid-session"})"));
  // A close control frame, then input: closed without an exit frame.
  EXPECT_EQ(r["close_then_input"]["close"], 1005);
  for (const auto& t : r["close_then_input"]["texts"]) EXPECT_EQ(t.get<std::string>().find("exit"), std::string::npos);
}

TEST_F(ShellStreamPeer, EightSessionsPerSandboxEvenWhenTwentyOpenAtOnce) {
  auto r = client("limit");
  EXPECT_EQ(r["ready"], 8) << r.dump();
  EXPECT_EQ(r["refused"], 12);
  ASSERT_FALSE(r["ninth"]["texts"].empty());
  EXPECT_EQ(json::parse(r["ninth"]["texts"][0].get<std::string>())["code"], "too_many_sessions");
  EXPECT_EQ(r["after"], "ready");
}

TEST_F(ShellStreamPeer, StoppingTheSandboxClosesItsSessionsWithoutExitFrames) {
  // By its id, then by its slug (the sessions are kept under the id).
  for (const char* name : {"sb-stop", "stop"}) {
    SCOPED_TRACE(name);
    live("sb-stop");
    auto r = client("stop", {{"stop_url", fmt::format("{}/sandboxes/{}/stop", server->url(), name)}}, "sb-stop");
    EXPECT_EQ(r["status"], 204) << r.dump();
    EXPECT_TRUE(r["texts"].empty()) << r.dump();
    EXPECT_EQ(r["closes"], json::parse("[1005,1005]"));
    // A stopped VM is started again by the next shell stream; the double stands in for that boot.
    live("sb-stop");
    auto resumed = client("expired", {{"sessions", r["sessions"]}}, "sb-stop");
    ASSERT_EQ(resumed["expired"].size(), 2u) << resumed.dump();
    for (const auto& e : resumed["expired"]) {
      ASSERT_FALSE(e["texts"].empty());
      EXPECT_EQ(json::parse(e["texts"][0].get<std::string>())["code"], "session_expired");
    }
    {
      auto lock = asio::co_spawn(manager_io, state.pty_sessions->accounting_lock.read(), asio::use_future).get();
      EXPECT_FALSE(state.pty_sessions->accounting.by_sandbox().contains("sb-stop"));
    }
    (void)call("POST", "/sandboxes/sb-stop/stop");
  }
}

TEST_F(ShellStreamPeer, AClientThatStopsAnsweringIsDetachedAndItsSessionExpires) {
  // Pings every half second; no answer for a second ends the connection.
  state.pty_sessions->timings.ws.idle = std::chrono::milliseconds(1000);
  serve_again();
  auto r = client("idle", {{"wait", 4.0}});
  ASSERT_FALSE(r["after"]["texts"].empty()) << r.dump();
  EXPECT_EQ(json::parse(r["after"]["texts"][0].get<std::string>())["code"], "session_expired");
  EXPECT_EQ(sessions(), 0u);
}

TEST_F(ShellStreamPeer, UnacknowledgedOutputPausesNearFourMebibytesAndAnAckResumes) {
  auto r = client("flow");
  const std::uint64_t before = r.value("before", 0ull);
  // The prompt and echo that came before the command count as unacknowledged too, but only
  // what followed the command is in `before` (whichever way the echo fell, a few bytes).
  EXPECT_GE(before, pty_session::kPauseBytes - 8192) << r.dump();
  EXPECT_LE(before, pty_session::kPauseBytes + 8192) << r.dump();
  EXPECT_GT(r.value("after", 0ull), 4'000'000u);
  EXPECT_TRUE(r["done"].get<bool>());
}

TEST_F(ShellStreamPeer, NeitherAKeyNorSshpassOpensNoShell) {
  auto settings = pty_shell_ssh::default_settings("sb-guest");
  settings.key_path = dir_missing();
  settings.sshpass_program = "/nonexistent/sshpass";
  auto open = [](sandbox::SandboxManager m, pty_shell_ssh::SpawnSettings s) -> asio::awaitable<std::optional<AppError>> {
    auto opened = co_await pty_shell_ssh::open_ssh_pty_shell(std::move(m), "sb-guest", 80, 24, {}, std::nullopt,
                                                             std::move(s));
    if (opened) co_return std::nullopt;
    co_return opened.error();
  };
  auto refused = asio::co_spawn(manager_io, open(*state.manager, settings), asio::use_future).get();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), AppError::Kind::CommandExecutionFailed);
  EXPECT_EQ(refused->text(), "no SSH key provisioned and sshpass not installed; cannot open shell for sb-guest");
}

TEST_F(ShellStreamPeer, HostProcessSandboxAndRefusedUpgrades) {
  const std::string id = create();
  ASSERT_FALSE(id.empty());
  auto r = client("init_only", json::object(), id);
  ASSERT_FALSE(r["texts"].empty()) << r.dump();
  auto e = json::parse(r["texts"][0].get<std::string>());
  EXPECT_EQ(e["code"], "open_failed");
  EXPECT_EQ(e["message"], "failed to open shell: Internal error: Sandbox has no SSH port");

  // Not an upgrade: 400 before the sandbox is looked at (an unknown one included).
  auto plain = call("GET", "/sandboxes/sb-missing/shell-stream");
  EXPECT_EQ(plain.status, 400u) << plain.body;
  // An upgrade for a sandbox that does not exist: its error, no upgrade.
  http::Headers upgrade{{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"},
                        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  auto missing = server->send("GET", "/sandboxes/sb-missing/shell-stream", upgrade);
  EXPECT_EQ(missing.status, 404u) << missing.body;
  // A web page's origin may not drive the local API.
  auto evil = upgrade;
  evil.emplace_back("Origin", "http://evil.example");
  auto forbidden = server->send("GET", "/sandboxes/sb-guest/shell-stream", evil);
  EXPECT_EQ(forbidden.status, 403u) << forbidden.body;
  EXPECT_EQ(sessions(), 0u);
}

TEST_F(ShellStreamPeer, RelaysForAnAppleGuestAreStartedOnceAndHandedOutAgain) {
  ScopedEnv relay_url{"TOVU_RELAY_URL", "https://relay.example"};
  record_relays();
  auto first = call("POST", "/sandboxes/sb-guest/shell-session");
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(json_of(first), json::parse(fmt::format(R"({{"connection_url":"tovp://relay-1","ssh_host":"{}","ssh_port":22,"ssh_user":null}})",
                                                    guest->guest_ip())));
  ASSERT_EQ(relays->size(), 1u);
  EXPECT_EQ((*relays)[0].host, guest->guest_ip());
  EXPECT_EQ((*relays)[0].port, 22);
  EXPECT_EQ((*relays)[0].relay_url, "https://relay.example");
  // A body that is not JSON counts as no keys; the stored relay comes back.
  auto again = server->send("POST", "/sandboxes/sb-guest/shell-session", {{"Content-Type", "text/plain"}}, "junk");
  EXPECT_EQ(again.body, R"({"connection_url":"tovp://relay-1","ssh_user":null})");
  EXPECT_EQ(relays->size(), 1u);

  auto display = call("POST", "/sandboxes/sb-guest/display-session");
  EXPECT_EQ(display.body, R"({"connection_url":"tovp://relay-2","port":5900})");
  EXPECT_EQ(call("POST", "/sandboxes/sb-guest/display-session").body, display.body);
  ASSERT_EQ(relays->size(), 2u);
  EXPECT_EQ((*relays)[1].port, 5900);
}

TEST_F(ShellStreamPeer, RelayRefusalsAndAGuestThatNeverAnswersSsh) {
  ScopedEnv relay_url{"TOVU_RELAY_URL", nullptr};
  record_relays();
  state.relay_timings = std::make_shared<const api::RelayTimings>(api::RelayTimings{
      std::chrono::milliseconds(500), std::chrono::milliseconds(200), std::chrono::milliseconds(1), 8});
  server.emplace(state);
  auto commands = std::make_shared<std::vector<std::string>>();
  const auto closed = NatsServer::free_loopback_port();
  live_with("sb-refuse", std::make_unique<RecordingHandle>("127.0.0.1", closed, commands), driver::BackendType::Libvirt);
  live_with("sb-mine", std::make_unique<RecordingHandle>("127.0.0.1", 22, commands), driver::BackendType::AppleVirt);

  // Eight failed probes still give a relay; no drop-in script is sent.
  auto r = call("POST", "/sandboxes/sb-refuse/shell-session");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(json_of(r), json::parse(fmt::format(R"({{"connection_url":"tovp://relay-1","ssh_host":"127.0.0.1","ssh_port":{}}})", closed)));
  EXPECT_TRUE(commands->empty());
  EXPECT_EQ(relays->at(0).relay_url, std::nullopt);
  EXPECT_EQ(error_text(call("POST", "/sandboxes/sb-refuse/display-session")),
            "Invalid request: sandbox sb-refuse has no VNC display (no graphics device or not running)");

  // An Apple guest reported at loopback port 22 is no forward of this daemon's: another daemon
  // has it (a loopback forward is another port, and is dialled).
  auto mine = call("POST", "/sandboxes/sb-mine/shell-session");
  EXPECT_EQ(mine.status, 400u);
  EXPECT_NE(mine.body.find("not_owner: this daemon has no live handle for apple_virt sandbox sb-mine"), std::string::npos);

  // A host-process sandbox fails on its SSH port before any key script reaches it.
  const std::string id = create();
  auto keys = call("POST", "/sandboxes/" + id + "/shell-session", R"({"ssh_public_keys":["ssh-ed25519 AAAA k"]})");
  EXPECT_EQ(keys.status, 500u);
  EXPECT_EQ(error_text(keys), "Internal error: Sandbox has no SSH port");
  EXPECT_EQ(error_text(call("POST", "/sandboxes/" + id + "/display-session")),
            fmt::format("Invalid request: display sessions are not supported for sandbox {}'s backend", id));

  // A relay that fails to start leaves nothing stored.
  *relay_fails = true;
  live_with("sb-fail", std::make_unique<RecordingHandle>("127.0.0.1", closed, commands), driver::BackendType::Libvirt);
  auto failed = call("POST", "/sandboxes/sb-fail/shell-session");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(error_text(failed), "Internal error: Failed to start shell session proxy: boom");
  auto lock = asio::co_spawn(manager_io, state.shell_sessions->lock.read(), asio::use_future).get();
  EXPECT_FALSE(state.shell_sessions->map.contains("sb-fail"));
  EXPECT_TRUE(state.shell_sessions->map.contains("sb-refuse"));
}

// Opens that are in flight when the sandbox stops do not outlive the stop: one whose slot was
// taken before the stop dropped the sessions, and one that started while the stop still waited
// for the sandbox.
TEST_F(ShellStreamPeer, OpensRacingAStopDoNotOutliveIt) {
  auto& reg = *state.pty_sessions;
  auto opened = std::make_shared<std::atomic<int>>(0);
  auto held = std::make_shared<std::atomic<bool>>(true);
  reg.open_shell = [real = reg.open_shell, opened, held](sandbox::SandboxManager m, std::string id, std::uint16_t cols,
                                                         std::uint16_t rows, pty_shell_ssh::EnvPairs env,
                                                         std::optional<std::string> cwd) {
    return held_open(real, opened, held, std::move(m), std::move(id), cols, rows, std::move(env), std::move(cwd));
  };
  std::vector<std::unique_ptr<WsClient>> early;
  for (int i = 0; i < 3; ++i) early.push_back(std::make_unique<WsClient>(server->port(), "sb-stop"));
  for (int i = 0; i < 400 && *opened < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(*opened, 3);
  EXPECT_EQ(call("POST", "/sandboxes/sb-stop/stop").status, 204u);
  *held = false;
  for (auto& c : early) EXPECT_EQ(c->next_text(), "closed");
  EXPECT_EQ(sessions(), 0u);

  // The stop waits for the sandbox's lifecycle (held here) after it dropped the sessions; an
  // open then still finds the guest.
  live("sb-stop");
  WsClient before(server->port(), "sb-stop");
  ASSERT_EQ(type_of(before.next_text()), "ready");
  auto guard = asio::co_spawn(manager_io, hold_lifecycle(*state.manager, "sb-stop"), asio::use_future).get();
  auto stopping = std::async(std::launch::async, [&] { return call("POST", "/sandboxes/sb-stop/stop").status; });
  EXPECT_EQ(before.next_text(), "closed");  // the sessions were dropped
  WsClient late(server->port(), "sb-stop");
  EXPECT_EQ(type_of(late.next_text()), "ready");
  asio::co_spawn(manager_io, release(std::move(guard)), asio::use_future).get();
  EXPECT_EQ(stopping.get(), 204u);
  EXPECT_EQ(late.next_text(), "closed");
  EXPECT_EQ(sessions(), 0u);
  auto lock = asio::co_spawn(manager_io, reg.accounting_lock.read(), asio::use_future).get();
  EXPECT_FALSE(reg.accounting.by_sandbox().contains("sb-stop"));
  // No slot is left taken: eight opens fit again.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(reg.accounting.reserve("sb-stop", pty_session::kMaxSessionsPerSandbox)) << i;
  for (int i = 0; i < 8; ++i) reg.accounting.release("sb-stop");
}

// A guest whose sshd takes the password: the probe logs in (with sshpass, and with the askpass
// helper when sshpass is not installed), the password drop-in lands in the guest's own
// /etc/ssh, and the relay it hands out, looked up by its short code, carries `ssh` to the guest.
TEST_F(ShellStreamPeer, PasswordProbeDropInAndASshThroughTheRelay) {
  const std::string before = snapshot("/etc/ssh", {"/etc/passwd", "/etc/shadow", "/root/.ssh/authorized_keys"});
  daemon_test::DevCloud cloud;
  ScopedEnv relay_url{"TOVU_RELAY_URL", cloud.url().c_str()};
  ScopedEnv bind{"TOV_PROXY_BIND", "127.0.0.1:0"};
  ScopedEnv home_relays{"TOV_PROXY_RELAYS", ""};
  ScopedEnv password{"TOVU_GUEST_PASSWORD", kPassword};
  state.relay_timings = std::make_shared<const api::RelayTimings>(
      api::RelayTimings{.probe_wait = std::chrono::milliseconds(100)});
  server.emplace(state);

  // A PATH on which everything of /usr/bin is found but sshpass.
  TempDir no_sshpass;
  for (const auto& e : std::filesystem::directory_iterator("/usr/bin"))
    if (e.path().filename() != "sshpass") std::filesystem::create_symlink(e.path(), no_sshpass.path() / e.path().filename());
  std::string path_without = no_sshpass.path().string() + ":/usr/sbin:/sbin";
  for (const char* d : {"/usr/local/sbin", "/usr/local/bin"}) path_without += std::string(":") + d;

  struct Case {
    std::string id, auth;
    bool has_sshpass;
  };
  for (const auto& c : {Case{"sb-pass", "sshpass", true}, Case{"sb-askpass", "SSH_ASKPASS", false}}) {
    SCOPED_TRACE(c.id);
    ASSERT_EQ(guest->run("rm -f /etc/ssh/sshd_config.d/50-tovu.conf"), 0);
    live_with(c.id, guest->handle(), driver::BackendType::Libvirt);
    std::optional<ScopedEnv> path;
    if (!c.has_sshpass) path.emplace("PATH", path_without.c_str());
    logging::LogCapture logs;
    auto r = call("POST", "/sandboxes/" + c.id + "/shell-session");
    path.reset();
    ASSERT_EQ(r.status, 200u) << r.body << logs.text();
    const auto answer = json_of(r);
    EXPECT_EQ(answer["ssh_host"], guest->guest_ip());
    EXPECT_EQ(answer["ssh_port"], 22);
    const std::string url = answer["connection_url"];
    const std::string prefix = "tovu://" + cloud.url().substr(std::string("http://").size()) + "/";
    ASSERT_TRUE(url.starts_with(prefix)) << url;

    EXPECT_TRUE(logs.contains(fmt::format("(auth={})", c.auth))) << logs.text();
    EXPECT_TRUE(logs.contains(fmt::format("SSH ready via password auth on {}:22 (attempt 1)", guest->guest_ip())))
        << logs.text();
    EXPECT_TRUE(logs.contains("Enabled SSH password auth for sandbox " + c.id)) << logs.text();
    EXPECT_FALSE(logs.contains(kPassword));
    std::string conf, mode;
    guest->run("cat /etc/ssh/sshd_config.d/50-tovu.conf", &conf);
    guest->run("stat -c %a /etc/ssh/sshd_config.d/50-tovu.conf", &mode);
    EXPECT_EQ(conf, "PasswordAuthentication yes\n");
    EXPECT_EQ(mode, "644\n");

    // The short code names the relay's ticket; the tunnel to it reaches the guest's sshd, which
    // the drop-in has restarted meanwhile.
    auto looked_up = http::send_blocking({.url = cloud.url() + "/api/lookup/" + url.substr(prefix.size())});
    ASSERT_TRUE(looked_up) << looked_up.error().message;
    ASSERT_EQ(looked_up->status, 200u) << looked_up->body;
    const std::string ticket = json::parse(looked_up->body).at("ticket");
    TunnelClient tunnel("tovu://" + ticket);
    ASSERT_EQ(tunnel.error(), "");
    for (int i = 0; i < 100 && !greets_with_ssh_banner(guest->guest_ip(), 22); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto said = capture(fmt::format(
        "ssh -i {} -p {} -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "
        "tovu@127.0.0.1 'echo ok' 2>&1",
        key.string(), tunnel.port()));
    EXPECT_EQ(said, "ok\n");
  }
  EXPECT_NE(guest->sshd_log().find("Received SIGHUP; restarting."), std::string::npos) << guest->sshd_log();
  EXPECT_EQ(snapshot("/etc/ssh", {"/etc/passwd", "/etc/shadow", "/root/.ssh/authorized_keys"}), before);
}

TEST(PasswordDropIn, IsTheOneCommandLine) {
  EXPECT_EQ(api::kPasswordDropIn.size(), 341u);
  EXPECT_TRUE(api::kPasswordDropIn.starts_with("test -f /etc/ssh/sshd_config.d/50-tovu.conf || ("));
  EXPECT_TRUE(api::kPasswordDropIn.ends_with("&& echo 'ssh-password-fixed')"));
}

}  // namespace
}  // namespace kel_ctrl::test
