// The WebAssembly and microsandbox back ends over the HTTP API on their real engines: the
// wasmtime and wasmer stand-ins running the shell module, and the microsandbox server stand-in
// on podman. One row per back end walks create, execute, files in a mounted folder, what lies
// outside it, stop, start and delete. Runs in a network namespace of its own; without the
// podman set-up it fails.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/api_daemon.hpp"
#include "support/containers.hpp"
#include "support/msb_server.hpp"
#include "support/scoped_env.hpp"
#include "support/wasm_engines.hpp"

namespace kel_ctrl::test {
namespace {

namespace fs = std::filesystem;
using Daemon = InProcessDaemon;

// A body that is not JSON gives a discarded value here instead of a parse exception, because the
// last argument turns exceptions off.
nlohmann::json json_or_discarded(const http::Response& r) { return nlohmann::json::parse(r.body, nullptr, false); }

// Reads through the stream buffer, so blanks and the final newline are kept. A file that cannot be
// opened reads as "", which then fails the caller's comparison.
std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Members are built in order of declaration: `dir` exists before KEL_DATA_DIR takes its path. Each
// test builds its daemon in its own body, after these variables are set and SetUp has put the
// shell module in place.
class EngineRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    // The chain stops at the first set-up that fails, so `why` tells about that one. The result is
    // kept for SetUp, where each test fails with the reason.
    ready = wasm_engines_built(why) && use_container_setup(why) && isolate_network(why);
    if (!ready) reason = why;
  }
  void SetUp() override {
    // A fatal failure here keeps the test body from running.
    ASSERT_TRUE(ready) << reason;
    install_shell_asset(dir.path());
  }
  static inline bool ready = false;
  static inline std::string reason;

  // One step of the road, named in its failures.
  http::Response step(Daemon& d, const std::string& name, const std::string& method, const std::string& path,
                      std::optional<std::string> body, unsigned want) {
    auto r = d.call(method, path, std::move(body));
    // Not fatal: the walk goes on and shows which later steps fail too. A caller that needs
    // something from the reply has to assert the status itself.
    EXPECT_EQ(r.status, want) << "step " << name << ": " << r.body;
    return r;
  }
  nlohmann::json execute(Daemon& d, const std::string& name, const std::string& id, const std::string& command) {
    // Expects 200 even for a command that fails in the guest; its outcome is in `exit_code` in the
    // body.
    return json_or_discarded(step(d, name, "POST", "/sandboxes/" + id + "/execute", nlohmann::json{{"command", command}}.dump(), 200));
  }

  TempDir dir;
  TempDir shared;
  ScopedEnv data{"KEL_DATA_DIR", dir.path().c_str()};
  ScopedEnv backends{"KEL_BACKENDS", "wasip2,wasix,msb"};
  ScopedEnv p2_runtime{"TOVVM_WASIP2_RUNTIME", wasm_runtime("wasmtime").c_str()};
  ScopedEnv wasix_runtime{"TOVVM_WASIX_RUNTIME", wasm_runtime("wasmer").c_str()};
  StandaloneDaemonEnv standalone;
};

TEST_F(EngineRoutes, WebAssemblyBackEndsWithAMountedFolder) {
  struct Row {
    std::string backend;
    std::string image;  // the back end's default when empty
  };
  Daemon d;
  ASSERT_EQ(d.failure, "");
  for (const auto& row : std::vector<Row>{{"wasip2", ""}, {"wasix", "wasmer/bash"}}) {
    SCOPED_TRACE(row.backend);
    // A folder for each back end, so the second row cannot pass on the file `f` the first one
    // wrote.
    const fs::path folder = shared.path() / row.backend;
    fs::create_directories(folder);
    // The innermost braces form one object and the pair around it an array, so `mounts` is a list
    // of one.
    nlohmann::json body{{"name", "eng-" + row.backend},
                        {"sandbox_type", "shell"},
                        {"backend_type", row.backend},
                        {"mounts", {{{"host_path", folder.string()}, {"sandbox_path", "/data"}}}}};
    if (!row.image.empty()) body["image"] = row.image;
    auto created = step(d, "create", "POST", "/sandboxes", body.dump(), 201);
    // Fatal, since every later path is built from the id in this reply.
    ASSERT_EQ(created.status, 201u);
    const std::string id = json_or_discarded(created)["id"];

    // The guest writes and reads back in one command; reading the host folder afterwards proves
    // that /data is that folder and not a private copy.
    auto wrote = execute(d, "write in the mount", id, "echo hello > /data/f; cat /data/f");
    EXPECT_EQ(wrote["stdout"], "hello\n") << wrote;
    EXPECT_EQ(wrote["exit_code"], 0);
    EXPECT_EQ(read_all(folder / "f"), "hello\n") << "the host file";

    auto outside = execute(d, "read outside the mounts", id, "cat /etc/passwd");
    EXPECT_NE(outside["exit_code"], 0) << outside;
    EXPECT_EQ(outside["stdout"], "");
    // The error must name the path: that ties the failure to `cat` and not to a runtime that did
    // not start.
    EXPECT_NE(outside["stderr"].get<std::string>().find("/etc/passwd"), std::string::npos) << outside;

    step(d, "stop", "POST", "/sandboxes/" + id + "/stop", std::nullopt, 204);
    EXPECT_TRUE(runtime_children().empty()) << "stop ends the runtime process";
    step(d, "start", "POST", "/sandboxes/" + id + "/start", std::nullopt, 200);
    // The old process is gone, so the content can only come from the host folder.
    auto again = execute(d, "read after a restart", id, "cat /data/f");
    EXPECT_EQ(again["stdout"], "hello\n") << again;

    step(d, "delete", "DELETE", "/sandboxes/" + id, std::nullopt, 204);
    EXPECT_TRUE(runtime_children().empty()) << "delete leaves no runtime process";
    EXPECT_EQ(step(d, "gone", "GET", "/sandboxes/" + id, std::nullopt, 404).status, 404u);
  }
}

TEST_F(EngineRoutes, MicrosandboxRunsPythonInAContainer) {
  // The process id keeps the label apart from that of another run on the same machine, so the
  // listing below shows this test's containers only.
  const std::string prefix = fmt::format("msbj{}", ::getpid());
  boost::asio::io_context io;
  MsbServer server(io, MsbServer::real("k-journey", prefix), prefix);
  // The address and key have to be in the environment before the daemon is built; the key is the
  // one the server was given.
  ScopedEnv url("MSB_SERVER_URL", server.url().c_str());
  ScopedEnv msb_key("MSB_API_KEY", "k-journey");
  auto containers = [&] {
    // The fourfold braces are fmt escapes, and podman receives {{.Names}}. `podman ps` without -a
    // lists running containers only, so a stopped one gives an empty text.
    return shell_output(fmt::format("podman ps --filter label=tovvm.msb.prefix={} --format '{{{{.Names}}}}'", prefix));
  };

  Daemon d;
  ASSERT_EQ(d.failure, "");
  auto created = step(d, "create", "POST", "/sandboxes", R"({"name":"eng-msb","sandbox_type":"python","backend_type":"msb"})", 201);
  ASSERT_EQ(created.status, 201u);
  const std::string id = json_or_discarded(created)["id"];
  EXPECT_NE(containers().find(id), std::string::npos) << "a running container: " << containers();

  auto ran = execute(d, "run python", id, "import platform\nprint(6 * 7, platform.python_implementation())");
  // Compares the whole object, so an extra or missing field fails as well. Python puts a blank
  // between the two values: 6 * 7 gives "42 CPython" and a newline.
  EXPECT_EQ(ran, (nlohmann::json{{"output", "42 CPython\n"}, {"stdout", "42 CPython\n"}, {"stderr", ""}, {"exit_code", 0}}));

  step(d, "stop", "POST", "/sandboxes/" + id + "/stop", std::nullopt, 204);
  EXPECT_EQ(containers(), "") << "the server sandbox is stopped";
  step(d, "start", "POST", "/sandboxes/" + id + "/start", std::nullopt, 200);
  // The daemon's start of a stopped msb sandbox builds it anew: a new server sandbox, same name.
  EXPECT_NE(containers().find(id), std::string::npos) << "running again: " << containers();
  // The id from the first create still works, although another container now answers.
  auto back = execute(d, "run after a restart", id, "print('back')");
  EXPECT_EQ(back["stdout"], "back\n") << back;

  step(d, "delete", "DELETE", "/sandboxes/" + id, std::nullopt, 204);
  EXPECT_EQ(containers(), "") << "no container after delete";
}

}  // namespace
}  // namespace kel_ctrl::test
