// The sandbox routes against the running API server on a loopback port, with the real
// sandbox_exec back end.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "api/api_sandbox_fixture.hpp"
#include "api/app.hpp"
#include "api/sandbox_handlers.hpp"
#include "logging.hpp"
#include "proc/child.hpp"

namespace kel_ctrl::test {
namespace {

// Takes one sandbox from creation to deletion on a single server. Each step relies on the id and
// the state left by the earlier ones, so the steps cannot be reordered freely.
TEST_F(SandboxApiTest, LifeOfOneSandboxThroughTheRoutes) {
  // Without a type the default image makes a Python sandbox, which runs commands as Python.
  auto python = call("POST", "/sandboxes", R"({"name":"My App","backend_type":"sandboxexec"})");
  ASSERT_EQ(python.status, 201u) << python.body;
  EXPECT_EQ(json_of(python)["sandbox_type"], "python");
  // The Python sandbox has to go before the next one is made, because the listing further down
  // expects exactly one entry.
  ASSERT_EQ(call("DELETE", "/sandboxes/" + json_of(python)["id"].get<std::string>()).status, 204u);

  auto created = call("POST", "/sandboxes", R"({"name":"My App","backend_type":"sandboxexec","sandbox_type":"shell"})");
  ASSERT_EQ(created.status, 201u) << created.body;
  // A declared record keeps its declared key order.
  EXPECT_EQ(written_keys(created.body).front(), "id");
  auto info = json_of(created);
  const std::string id = info["id"];
  EXPECT_TRUE(id.starts_with("sb-")) << id;
  EXPECT_EQ(info["name"], "My App");
  EXPECT_EQ(info["backend_type"], "sandboxexec");
  EXPECT_EQ(info["status"], "running");

  // The lookup answer is assembled as a value tree: keys sorted.
  auto got = call("GET", "/sandboxes/" + id);
  ASSERT_EQ(got.status, 200u) << got.body;
  auto keys = written_keys(got.body);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(json_of(got)["id"], id);

  auto ran = call("POST", "/sandboxes/" + id + "/execute", R"({"command":"echo hi","args":["ignored"]})");
  ASSERT_EQ(ran.status, 200u) << ran.body;
  // The answer's keys are checked in written order, which a comparison of parsed objects would not
  // notice.
  EXPECT_EQ(written_keys(ran.body), (std::vector<std::string>{"output", "stdout", "stderr", "exit_code"}));
  // The output is just `hi` and a newline, so the args sent along with the command add nothing to
  // it.
  EXPECT_EQ(json_of(ran)["output"], "hi\n");
  EXPECT_EQ(json_of(ran)["exit_code"], 0);
  // A command that fails is still a successful request: the status stays 200 and the exit code
  // travels in the body.
  auto failed = call("POST", "/sandboxes/" + id + "/execute", R"({"command":"exit 3"})");
  EXPECT_EQ(failed.status, 200u);
  EXPECT_EQ(json_of(failed)["exit_code"], 3);

  auto listed = call("GET", "/sandboxes");
  ASSERT_EQ(listed.status, 200u);
  ASSERT_EQ(json_of(listed).size(), 1u);
  EXPECT_EQ(json_of(listed)[0]["id"], id);
  // The sandbox was never exposed, so the filter leaves an empty array and not null.
  EXPECT_EQ(json_of(call("GET", "/sandboxes?exposed_only=true")), nlohmann::json::array());
  // An unknown query key is ignored and does not cause a refusal.
  EXPECT_EQ(json_of(call("GET", "/sandboxes?other=1")).size(), 1u);

  auto url = call("GET", "/sandboxes/" + id + "/internal-url");
  ASSERT_EQ(url.status, 200u);
  // Compared as text, so key order and spacing count. No port was asked for, which gives 8080 on
  // the loopback address.
  EXPECT_EQ(url.body, R"({"sandboxId":")" + id + R"(","ip":"127.0.0.1","port":8080,"url":"http://127.0.0.1:8080"})");

  // The tracker admits one background restart at a time.
  auto first = call("POST", "/sandboxes/" + id + "/restart");
  // Sent straight after the first, while that restart is still tracked. Both requests get 202, and
  // the flag tells the caller whether this one began the work.
  auto second = call("POST", "/sandboxes/" + id + "/restart");
  EXPECT_EQ(first.status, 202u);
  EXPECT_EQ(first.body, R"({"already_in_flight":false,"id":")" + id + R"(","status":"restarting"})");
  EXPECT_EQ(second.status, 202u);
  EXPECT_EQ(json_of(second)["already_in_flight"], true);

  // The order matters: force-stop and stop run on a sandbox that kill has already ended, and must
  // still answer 204 with no body.
  for (const char* action : {"kill", "force-stop", "stop"}) {
    SCOPED_TRACE(action);
    auto r = call("POST", "/sandboxes/" + id + "/" + action);
    EXPECT_EQ(r.status, 204u) << r.body;
    EXPECT_EQ(r.body, "");
  }
  auto deleted = call("DELETE", "/sandboxes/" + id);
  EXPECT_EQ(deleted.status, 204u) << deleted.body;
  EXPECT_EQ(deleted.body, "");
  auto gone = call("GET", "/sandboxes/" + id);
  EXPECT_EQ(gone.status, 404u);
  EXPECT_EQ(json_of(gone)["error"], "Sandbox not found: " + id);
  // Deletion must also remove the sandbox's directory on disk, not just its record.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "sandboxes" / id));
}

TEST_F(SandboxApiTest, StopAndKillEndTheSandboxTunnels) {
  const std::string id = create();
  ASSERT_FALSE(id.empty());
  // A sleeping stand-in tunnel child under `key`, stored on the manager's executor.
  auto add_tunnel = [&](std::string key) -> pid_t {
    // The child is tied to the manager's executor because the manager will own it afterwards. It
    // sleeps for 300 seconds, so it does not exit by itself while the test runs.
    auto child = proc::spawn(manager_io.get_executor(),
                             proc::Command{.program = "sleep", .args = {"300"}, .inherit_env = true,
                                           .out = proc::Stdio::Null, .err = proc::Stdio::Null});
    if (!child) return -1;
    // The pid is read before the child is moved into the coroutine below; afterwards this object
    // can no longer supply it.
    const pid_t pid = child->pid();
    // The coroutine takes its data as parameters, which live in its frame, and the lambda captures
    // nothing. Waiting on the future means the tunnel is stored before any request is sent.
    boost::asio::co_spawn(
        manager_io,
        [](sandbox::SandboxManager m, std::string key, proc::Child c) -> boost::asio::awaitable<void> {
          // The guard is held to the end of the coroutine, so the map is changed under the write
          // lock.
          auto g = co_await m.state().ssh_tunnels.lock.write();
          m.state().ssh_tunnels.map.insert_or_assign(key, std::move(c));
        }(*state.manager, std::move(key), std::move(*child)),
        boost::asio::use_future)
        .get();
    return pid;
  };
  // The key is the sandbox id, a dash and a port. Stop and kill are expected to find the tunnels
  // of a sandbox by such keys.
  const pid_t before_stop = add_tunnel(id + "-80");
  ASSERT_GT(before_stop, 0);
  ASSERT_EQ(call("POST", "/sandboxes/" + id + "/stop").status, 204u);
  // Signal 0 delivers nothing and just asks whether the pid exists. An exited child that nobody
  // has waited for still exists, so -1 means it was reaped too, and by the time the stop request
  // was answered.
  EXPECT_EQ(::kill(before_stop, 0), -1);
  // The sandbox is brought back up so that kill is tried on a running one, with a fresh tunnel
  // under another port.
  ASSERT_EQ(call("POST", "/sandboxes/" + id + "/start").status, 200u);
  const pid_t before_kill = add_tunnel(id + "-8080");
  ASSERT_EQ(call("POST", "/sandboxes/" + id + "/kill").status, 204u);
  EXPECT_EQ(::kill(before_kill, 0), -1);
}

// Stops and starts the same sandbox twice, first under `/sandboxes` and then under `/sandbox`,
// whose stop answers 200 where the first one answers 204.
TEST_F(SandboxApiTest, StartBringsAStoppedSandboxBackOnBothDialects) {
  const std::string id = create();
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(call("POST", "/sandboxes/" + id + "/stop").status, 204u);
  auto started = call("POST", "/sandboxes/" + id + "/start");
  ASSERT_EQ(started.status, 200u) << started.body;
  EXPECT_EQ(json_of(started)["id"], id);
  EXPECT_EQ(json_of(started)["status"], "running");
  // The dialect's start runs the same operation and answers its view.
  ASSERT_EQ(call("POST", "/sandbox/" + id + "/stop").status, 200u);
  auto compat = call("POST", "/sandbox/" + id + "/start");
  ASSERT_EQ(compat.status, 200u) << compat.body;
  // Pins the size of the dialect's view, so adding or dropping a field there fails here.
  EXPECT_EQ(json_of(compat).size(), 17u);
  EXPECT_EQ(json_of(compat)["status"], "running");
}

TEST_F(SandboxApiTest, JsonUploadWritesTheDecodedFile) {
  const auto mount = dir.path() / "mount";
  // The host folder is mounted as `/workspace`, so a file uploaded under that mount path must
  // appear directly in it.
  const std::string id = create_with_workspace(mount);
  ASSERT_FALSE(id.empty());
  auto up = call("POST", "/sandboxes/" + id + "/files/upload",
                 R"({"mount_path":"/workspace","file_path":"notes.txt","content":"aGVsbG8="})");
  ASSERT_EQ(up.status, 201u) << up.body;
  EXPECT_EQ(up.body, "");
  // Reads the file on the host side, without going through the API, to prove that the decoded
  // bytes were written and not the Base64 text.
  std::ifstream in(mount / "notes.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");
}

// Unknown ids, ids that could leave the store, and bodies or queries of the wrong shape: each
// gets its answer, never a crash.
TEST_F(SandboxApiTest, RefusalsOfIdsBodiesAndQueries) {
  struct Case {
    const char* method;
    std::string path;
    std::optional<std::string> body;  // sent as JSON
    unsigned status;
    std::string text;  // the body begins with this (JSON answers: the "error" value)
  };
  // Percent-encoded dots pass through the HTTP client unchanged and become `..` once the router
  // decodes the capture.
  const std::string dots = "%2E%2E";
  // An encoded slash stays inside one capture, so `a%2Fb` is the id `a/b`. Stop and start answer
  // 404 for an unknown id, while kill and force-stop answer 204 and restart 202, since its failure
  // arises later in the background. Body and query are checked before the id: `sb-x` does not
  // exist either, yet its malformed requests get 400 or 422. Boolean queries accept neither `yes`,
  // `TRUE` nor `1`, and 65536 is one past the largest port.
  const Case cases[] = {
      {"GET", "/sandboxes/sb-nope", {}, 404, "Sandbox not found: sb-nope"},
      {"GET", "/sandboxes/" + dots, {}, 404, "Sandbox not found: .."},
      {"POST", "/sandboxes/" + dots + "/stop", {}, 404, "Sandbox not found: .."},
      {"POST", "/sandboxes/a%2Fb/stop", {}, 404, "Sandbox not found: a/b"},
      {"POST", "/sandboxes/a%2F..%2F..%2Fetc/start", {}, 404, "Sandbox not found: a/../../etc"},
      {"DELETE", "/sandboxes/" + dots, {}, 404, "Sandbox not found: .."},
      {"POST", "/sandboxes/sb-nope/stop", {}, 404, "Sandbox not found: sb-nope"},
      {"POST", "/sandboxes/sb-nope/execute", R"({"command":"ls"})", 404, "Sandbox not found: sb-nope"},
      {"POST", "/sandboxes/a%2Fb/execute", R"({"command":"ls"})", 404, "Sandbox not found: a/b"},
      {"POST", "/sandboxes/" + dots + "/files/upload", R"({"mount_path":"/w","file_path":"a","content":""})", 404,
       "Sandbox not found: .."},
      {"POST", "/sandboxes/" + dots + "/kill", {}, 204, ""},
      {"POST", "/sandboxes/a%2Fb/force-stop", {}, 204, ""},
      {"POST", "/sandboxes/" + dots + "/restart", {}, 202, R"({"already_in_flight":false,"id":"..")"},
      {"POST", "/sandboxes/sb-x/execute", R"({"args":[]})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `command` at line 1 column 11"},
      {"POST", "/sandboxes/sb-x/execute", R"({"command":"ls","args":[1]})", 422,
       "Failed to deserialize the JSON body into the target type: args[0]: invalid type: integer `1`, expected a string"},
      {"POST", "/sandboxes/sb-x/execute", R"({"command":"ls","command":"ls"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `command`"},
      {"POST", "/sandboxes/sb-x/execute", "{", 400, "Failed to parse the request body as JSON: "},
      // The array form: values in key order.
      {"POST", "/sandboxes/sb-nope/execute", R"(["ls"])", 404, "Sandbox not found: sb-nope"},
      {"POST", "/sandboxes/sb-x/execute", "[]", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 0, expected struct "
       "ExecuteCommandRequest with 3 elements"},
      {"POST", "/sandboxes/sb-x/files/upload", R"(["/w","a"])", 400,
       "Invalid request: content field is required for JSON upload"},
      {"POST", "/sandboxes/sb-x/execute", R"({"command":"ls","env":{"A B":"x"}})", 400, "Invalid request: "},
      {"POST", "/sandboxes", R"({"backend_type":"sandboxexec"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `name`"},
      {"POST", "/sandboxes/sb-x/files/upload", R"({"mount_path":"/w","file_path":"a"})", 400,
       "Invalid request: content field is required for JSON upload"},
      {"POST", "/sandboxes/sb-x/files/upload", R"({"mount_path":"/w","file_path":"a","content":"aGk"})", 400,
       "File upload error: Failed to decode base64 content: "},
      {"GET", "/sandboxes?exposed_only=yes", {}, 400, "Failed to deserialize query string: "},
      {"GET", "/sandboxes?exposed_only=TRUE", {}, 400, "Failed to deserialize query string: "},
      {"GET", "/sandboxes?exposed_only=1", {}, 400, "Failed to deserialize query string: "},
      {"GET", "/sandboxes?exposed_only=true&exposed_only=false", {}, 400, "Failed to deserialize query string: "},
      {"GET", "/sandboxes/sb-x/internal-url?port=abc", {}, 400, "Failed to deserialize query string: "},
      {"GET", "/sandboxes/sb-x/internal-url?port=65536", {}, 400, "Failed to deserialize query string: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    const bool json = header_or_empty(r, "content-type") == "application/json";
    // JSON refusals are compared by their error value; plain-text refusals and successful answers
    // are compared as raw bodies.
    std::string text = json && r.status >= 400 ? json_of(r)["error"].get<std::string>() : r.body;
    // A prefix match leaves out parser wording after the fixed part. Rows with an empty text
    // therefore check the status alone.
    EXPECT_TRUE(text.starts_with(c.text)) << r.body;
  }
  // A body with the wrong content type is refused before it is read.
  auto plain = server->send("POST", "/sandboxes/sb-x/execute", {{"Content-Type", "text/plain"}}, R"({"command":"ls"})");
  EXPECT_EQ(plain.status, 415u);
  EXPECT_EQ(plain.body, "Expected request with `Content-Type: application/json`");
  // Nothing was created on the way.
  EXPECT_EQ(json_of(call("GET", "/sandboxes")), nlohmann::json::array());
}

TEST_F(SandboxApiTest, LookupShowsTheProvisionPhase) {
  // Runs on the manager's executor and waits, so the phase is in place before the request that
  // reads it.
  auto set_phase = [&](const std::string& key, sandbox::RestartPhase phase) {
    boost::asio::co_spawn(manager_io, state.manager->set_provision_phase(key, std::move(phase)), boost::asio::use_future)
        .get();
  };
  using Kind = sandbox::RestartPhase::Kind;
  struct Case {
    sandbox::RestartPhase phase;
    std::string body;
  };
  // `sb-prov` is never created, so a recorded phase alone is enough for a 200 answer. Starting is
  // shown as `downloading_image` and WarmingUp as `booting`; a failure changes the status itself
  // and adds the error text.
  const Case cases[] = {
      {{Kind::Starting, {}}, R"({"id":"sb-prov","provisioning":"downloading_image","status":"provisioning"})"},
      {{Kind::WarmingUp, {}}, R"({"id":"sb-prov","provisioning":"booting","status":"provisioning"})"},
      {sandbox::RestartPhase::failed("pull failed"),
       R"({"id":"sb-prov","provisioning":"failed","provisioning_error":"pull failed","status":"failed"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The same key is used for each row, so each phase has to replace the one before it.
    set_phase("sb-prov", c.phase);
    auto r = call("GET", "/sandboxes/sb-prov");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, c.body);
  }
  // A live sandbox keeps its looked-up status and gains the phase.
  const std::string id = create();
  ASSERT_FALSE(id.empty());
  set_phase(id, {Kind::WarmingUp, {}});
  auto live = json_of(call("GET", "/sandboxes/" + id));
  EXPECT_EQ(live["status"], "running");
  EXPECT_EQ(live["provisioning"], "booting");
  // The error key must be absent, not null, unless the phase is a failure.
  EXPECT_FALSE(live.contains("provisioning_error"));
}

TEST_F(SandboxApiTest, BackgroundRestartRecordsItsOutcomeThenClears) {
  auto& m = *state.manager;
  auto phase_of = [&](const std::string& id) {
    // The state is read on the manager's executor while the test thread blocks. This works because
    // the executor runs on a thread of its own.
    return boost::asio::co_spawn(manager_io, m.get_restart_state(id), boost::asio::use_future).get();
  };
  // Held for an hour: the entry shows the failure while the task waits; the test then cancels it.
  boost::asio::cancellation_signal cancel;
  // The id `..` names no sandbox, so the restart fails at once and its error is recorded. Binding
  // the slot lets the test end the long wait; the signal must stay alive until the future is done.
  auto held = boost::asio::co_spawn(
      manager_io, api::run_background_restart(m, "..", std::chrono::hours(1), std::chrono::hours(1)),
      boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  std::optional<sandbox::RestartState> seen;
  // Polls until the failure shows, up to 2000 times with 5 ms between tries, so a task that never
  // fails ends the loop after roughly ten seconds or somewhat more.
  for (int i = 0; i < 2000 && !(seen && seen->phase.kind == sandbox::RestartPhase::Kind::Failed); ++i) {
    seen = phase_of("..");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Stops here if nothing was ever recorded, because the next line dereferences the optional.
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->phase, sandbox::RestartPhase::failed("Sandbox not found: .."));
  // The signal is emitted on the manager's executor, where the task runs, because signals and
  // slots are not safe to use from two threads at once.
  boost::asio::post(manager_io, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  // The cancelled wait comes out as a system_error through the future. Getting it also guarantees
  // that the task is over before the signal goes out of scope.
  EXPECT_THROW(held.get(), boost::system::system_error);
  // Without a hold the entry is gone once the task ends.
  boost::asio::co_spawn(manager_io, api::run_background_restart(m, "sb-gone", {}, {}), boost::asio::use_future).get();
  // An empty optional means the entry was removed, not just marked as finished.
  EXPECT_FALSE(phase_of("sb-gone"));
}

// A live handle that reports what the test gives it.
class AddressedHandle : public driver::VmHandle {
 public:
  // Empty addresses stand for a back end without a VM address of its own, which leaves the port
  // mappings to decide.
  AddressedHandle(std::optional<driver::VmAddresses> addrs, std::vector<models::PortMapping> maps)
      : addrs_(std::move(addrs)), maps_(std::move(maps)) {}
  // The operations below succeed without doing anything, since this test asks the handle just for
  // addresses and ports.
  driver::Task<void> start() override { co_return Result<void>{}; }
  driver::Task<void> stop() override { co_return Result<void>{}; }
  driver::Task<models::ExecuteCommandResponse> execute(std::string) override {
    co_return models::ExecuteCommandResponse{};
  }
  driver::Task<void> run_interactive_shell(std::optional<std::string>) override { co_return Result<void>{}; }
  // Reports a running machine, in keeping with a live handle.
  boost::asio::awaitable<driver::VmMetrics> get_metrics() override { co_return driver::VmMetrics{.running = true}; }
  std::vector<models::PortMapping> port_mappings() const override { return maps_; }
  std::optional<driver::VmAddresses> vm_addresses() const override { return addrs_; }

 private:
  std::optional<driver::VmAddresses> addrs_;
  std::vector<models::PortMapping> maps_;
};

TEST_F(SandboxApiTest, InternalUrlNamesTheReachableAddress) {
  // Registers a handle under an id without creating a sandbox. The insertion has to report true,
  // so each id may be used once.
  auto live = [&](std::string id, std::optional<driver::VmAddresses> addrs, std::vector<models::PortMapping> maps) {
    auto handle = std::make_unique<AddressedHandle>(std::move(addrs), std::move(maps));
    ASSERT_TRUE(boost::asio::co_spawn(manager_io, state.manager->insert_handle_if_vacant(id, std::move(handle)),
                                      boost::asio::use_future)
                    .get());
  };
  // The second address is the one the URL must carry, as the `.9` in the expected rows shows.
  live("sb-vm", driver::VmAddresses{"192.168.64.1", "192.168.64.9"}, {});
  // Both mappings lead to port 8080, and the first one in the list has to win, giving 49152.
  live("sb-ct", std::nullopt, {{49152, 8080}, {49153, 8080}});
  // An IPv6 address must be bracketed in the URL but stay bare in the `ip` field.
  live("sb-v6", driver::VmAddresses{"", "::1"}, {});
  struct Case {
    std::string path;
    std::optional<std::string> network;  // TOVU_VIRT_NETWORK_ADDRESS
    std::string ip;
    unsigned port;
    std::string url;
  };
  const Case cases[] = {
      {"sb-vm", {}, "192.168.64.9", 8080, "http://192.168.64.9:8080"},
      {"sb-vm?port=3000", {}, "192.168.64.9", 3000, "http://192.168.64.9:3000"},
      {"sb-ct", {}, "10.88.0.1", 49152, "http://10.88.0.1:49152"},
      {"sb-ct", "  ", "10.88.0.1", 49152, "http://10.88.0.1:49152"},
      {"sb-ct", "10.9.0.1", "10.9.0.1", 49152, "http://10.9.0.1:49152"},
      {"sb-ct?port=9000", {}, "127.0.0.1", 9000, "http://127.0.0.1:9000"},
      {"sb-v6", {}, "::1", 8080, "http://[::1]:8080"},
      {"sb-none?port=81", {}, "127.0.0.1", 81, "http://127.0.0.1:81"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Set for one row and put back at the end of the iteration. The server shares this process, so
    // the value is in force when the handler answers.
    ScopedEnv network("TOVU_VIRT_NETWORK_ADDRESS", c.network);
    // Without a query `find` returns npos, and the later `substr` from there would throw. Clamping
    // to the length makes the query part empty: for `sb-vm` q is 5, the whole id.
    const auto q = std::min(c.path.find('?'), c.path.size());
    const std::string id = c.path.substr(0, q);
    auto r = call("GET", "/sandboxes/" + id + "/internal-url" + c.path.substr(q));
    ASSERT_EQ(r.status, 200u) << r.body;
    // The ordered type keeps the keys as listed, so the dumped text can be compared byte for byte
    // with the answer.
    EXPECT_EQ(r.body, nlohmann::ordered_json({{"sandboxId", id}, {"ip", c.ip}, {"port", c.port}, {"url", c.url}}).dump());
  }
}

// Literal dot segments, which HTTP clients normalise away, reach the router in-process.
TEST_F(SandboxApiTest, LiteralDotSegmentsNameNoSandbox) {
  // A second app over the same state, called directly, so no client or server code touches the
  // path first.
  auto app = api::create_app(state);
  for (const char* path : {"/sandboxes/../stop", "/sandboxes/../start", "/sandbox/../stop"}) {
    SCOPED_TRACE(path);
    auto r = testing::run_request(*app, api::Request::make("POST", path));
    EXPECT_EQ(r.status, 404u) << r.body;
    // The dots must arrive as an ordinary id in the error text, which shows that the router did
    // not resolve them as a path.
    EXPECT_EQ(nlohmann::json::parse(r.body)["error"], "Sandbox not found: ..");
  }
}

TEST_F(SandboxApiTest, EnvironmentValuesStayOutOfTheLog) {
  // The capture has to begin before the sandbox is created, or the creation messages would be
  // missed.
  logging::LogCapture log;
  const std::string id = create("Env", R"(,"env_vars":{"API_TOKEN":"create-secret-value"})");
  ASSERT_FALSE(id.empty());
  auto ran = call("POST", "/sandboxes/" + id + "/execute",
                  R"({"command":"echo $RUN_TOKEN","env":{"RUN_TOKEN":"exec-secret-value"}})");
  ASSERT_EQ(ran.status, 200u) << ran.body;
  // Shows that the value really reached the command, so its absence from the log is not due to it
  // having been dropped earlier.
  EXPECT_EQ(json_of(ran)["stdout"], "exec-secret-value\n");
  // Proves that the capture is receiving messages; on an empty log the two checks below would pass
  // without meaning anything.
  EXPECT_TRUE(log.contains("Creating sandbox: name=Env"));
  EXPECT_FALSE(log.contains("create-secret-value")) << log.text();
  EXPECT_FALSE(log.contains("exec-secret-value")) << log.text();
}

}  // namespace
}  // namespace kel_ctrl::test
