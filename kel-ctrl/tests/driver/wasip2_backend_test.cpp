#include "driver/wasip2.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proc/run_coro.hpp"
#include "support/fake_runtime.hpp"
#include "support/run_awaitable.hpp"
#include "support/scoped_env.hpp"
#include "support/prerequisite.hpp"
#include "support/wasm_engines.hpp"

namespace kel_ctrl::driver {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using test::ScopedCwd;
using test::ScopedEnv;
using test::touch;

const Args kRunFlags{"run", "-Sinherit-network", "-Sallow-ip-name-lookup", "-Stcp", "-Sudp"};

Args concat(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The back end on the real engine: the wasmtime stand-in and the shell component.
class WasiP2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!test::wasm_engines_built(why)) {
      SKIP_MISSING() << why;
    }
    backend.config["runtime"] = test::wasm_runtime("wasmtime");
    test::install_shell_asset(data.path());
  }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return test::run_awaitable(io, std::move(op));
  }

  Result<std::unique_ptr<VmHandle>> create(std::string image, std::optional<std::string> start_command = std::nullopt,
                                           std::vector<models::MountConfig> mounts = {}) {
    return run(backend.create_sandbox(test::wasm_params("sb-1", std::move(image), std::move(start_command), std::move(mounts))));
  }

  WasiP2Handle& as_p2(std::unique_ptr<VmHandle>& h) { return *handle_as<WasiP2Handle>(*h); }

  // A host folder mounted at /m, and the file `name` in it.
  test::TempDir host;
  const std::vector<models::MountConfig> mount{{host.path().string(), "/m", false}};
  std::string host_file(const std::string& name) const {
    std::ifstream in(host.path() / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  boost::asio::io_context io;
  test::FakeRuntimes fakes;
  test::TempDir data;
  ScopedEnv data_env{"KEL_DATA_DIR", data.path().c_str()};
  ScopedEnv no_runtime{"TOVVM_WASIP2_RUNTIME", nullptr};
  ScopedEnv no_image{"TOVVM_WASIP2_IMAGE", nullptr};
  ScopedEnv no_vorbel_p2{"TOVVM_VORBEL_WASIP2_IMAGE", nullptr};
  ScopedEnv no_vorbel{"TOVVM_VORBEL_IMAGE", nullptr};
  fs::path shell_asset = data.path() / "assets" / "wasi-p2-shell.wasm";
  WasiP2Backend backend;
};

// The cases a real engine cannot show (a failing probe, a module that never reads, the exact
// command lines, a command killed by a signal) on the fake runtime, which logs its calls and
// runs /bin/sh in place of the shell module.
class WasiP2FakeTest : public WasiP2Test {
 protected:
  void SetUp() override {
    backend.config["runtime"] = fakes.program("wasmtime");
    touch(shell_asset);
  }
};

TEST_F(WasiP2Test, RuntimeProgramChoice) {
  test::TempDir home;
  ScopedEnv home_env("HOME", home.path().c_str());
  WasiP2Backend plain;
  EXPECT_EQ(plain.runtime_binary(), "wasmtime");
  touch(home.path() / ".wasmtime/bin/wasmtime");
  EXPECT_EQ(plain.runtime_binary(), (home.path() / ".wasmtime/bin/wasmtime").string());
  {
    ScopedEnv empty("TOVVM_WASIP2_RUNTIME", "");
    EXPECT_EQ(plain.runtime_binary(), "");
  }
  ScopedEnv env("TOVVM_WASIP2_RUNTIME", " /opt/wt ");
  EXPECT_EQ(plain.runtime_binary(), " /opt/wt ");
  plain.config["runtime"] = "/from/config";
  EXPECT_EQ(plain.runtime_binary(), "/from/config");
}

TEST_F(WasiP2FakeTest, ProbeFailuresNameTheRuntime) {
  struct Case {
    std::string runtime;
    std::string want;
  };
  const std::string broken = fakes.program("broken-wasmtime");
  for (const auto& c : std::vector<Case>{
           {"/nonexistent/wasmtime",
            "Failed to execute WASI P2 runtime '/nonexistent/wasmtime': No such file or directory"},
           {broken, "WASI P2 runtime '" + broken + "' is unavailable: license check failed"}}) {
    backend.config["runtime"] = c.runtime;
    auto h = create("");
    ASSERT_FALSE(h) << c.runtime;
    EXPECT_EQ(h.error().kind(), AppError::Kind::SandboxCreationFailed);
    EXPECT_EQ(h.error().text(), c.want);
  }
  EXPECT_TRUE(fakes.runs().empty());
}

TEST_F(WasiP2Test, ImageResolution) {
  test::TempDir vorbel_dir;
  struct Case {
    std::string image;
    std::string want;
    std::optional<std::string> config_image{};
    std::optional<std::string> env_image{};
  };
  const std::string asset = shell_asset.string();
  touch(data.path() / "assets" / "mine.wasm");
  for (const auto& c : std::vector<Case>{
           {"", asset},
           {" \t ", asset},
           {"rerovozazuzi/python", asset},
           {"", (data.path() / "assets/mine.wasm").string(), std::nullopt, "mine.wasm"},
           {"", "from-config.wasm", "from-config.wasm", "mine.wasm"},
           {"mine.wasm", (data.path() / "assets/mine.wasm").string()},
           {"missing.wasm", "missing.wasm"},
           {"dir/mine.wasm", "dir/mine.wasm"},
           {"/abs/mod.wasm", "/abs/mod.wasm"},
       }) {
    WasiP2Backend b;
    b.config["runtime"] = test::wasm_runtime("wasmtime");
    if (c.config_image) b.config["image"] = *c.config_image;
    ScopedEnv env("TOVVM_WASIP2_IMAGE", c.env_image);
    CreateParams p;
    p.id = "sb";
    p.image = c.image;
    auto h = run(b.create_sandbox(p));
    ASSERT_TRUE(h) << c.image << ": " << h.error().message();
    EXPECT_EQ(as_p2(*h).image(), c.want) << "image '" << c.image << "'";
  }
}

TEST_F(WasiP2Test, VorbelArtifact) {
  test::TempDir tree;
  fs::create_directories(tree.path() / "a/b");
  touch(tree.path() / "third-party/vorbel/dist/vorbel.wasm");
  touch(tree.path() / "third-party/vorbel/dist/vorbel-wasip2.wasm");
  ScopedCwd cwd(tree.path() / "a/b");
  {
    ScopedEnv blank("TOVVM_VORBEL_WASIP2_IMAGE", "  ");
    ScopedEnv general("TOVVM_VORBEL_IMAGE", " /v/general.wasm ");
    auto h = create(" VORBEL ");
    ASSERT_TRUE(h);
    EXPECT_EQ(as_p2(*h).image(), "/v/general.wasm");
  }
  auto h = create("vorbel");
  ASSERT_TRUE(h);
  EXPECT_EQ(as_p2(*h).image(), (fs::canonical(tree.path()) / "third-party/vorbel/dist/vorbel-wasip2.wasm").string());
  fs::remove_all(tree.path() / "third-party");
  auto missing = create("vorbel");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Failed to create sandbox: image=vorbel requires a real third-party/vorbel artifact (set "
            "TOVVM_VORBEL_WASIP2_IMAGE or include third-party/vorbel/dist/vorbel-wasip2.wasm)");
}

TEST_F(WasiP2Test, DockerfileHintNamesTheModule) {
  test::TempDir ctx;
  std::ofstream(ctx.path() / "Dockerfile") << "FROM scratch\nLABEL tovvm-wasip2-image=app.wasm\n";
  auto h = create("dockerfile:" + (ctx.path() / "Dockerfile").string());
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(as_p2(*h).image(), (ctx.path() / "app.wasm").string());
}

TEST_F(WasiP2FakeTest, StartCommandLines) {
  ScopedEnv path("PATH", (fakes.dir().string() + ":" + std::getenv("PATH")).c_str());
  fakes.program("wasmer");
  const std::vector<models::MountConfig> mounts{{"/h/b", "/b", true}, {"/h/a", "/a", false}};
  const Args dirs{"--dir", "/h/b::/b", "--dir", "/h/a::/a"};
  test::TempDir mods;
  const std::string server = (mods.path() / "server.wasm").string();
  touch(server);
  struct Case {
    std::string image;
    std::optional<std::string> start;
    std::string program;
    Args args;
  };
  for (const auto& c : std::vector<Case>{
           {"", std::nullopt, "wasmtime", concat(concat(kRunFlags, dirs), {shell_asset.string()})},
           {server, std::nullopt, "wasmtime", concat(concat(kRunFlags, dirs), {server, "sleep", "infinity"})},
           {server, "serve  --port 8080", "wasmtime",
            concat(concat(kRunFlags, dirs), {server, "serve", "--port", "8080"})},
           {server, "", "wasmtime", concat(concat(kRunFlags, dirs), {server})},
           {"/srv/static-web-server.wasm", std::nullopt, "wasmer",
            {"run", "/srv/static-web-server.wasm", "--net", "--volume", "/h/b:/b", "--volume", "/h/a:/a", "--", "sleep",
             "infinity"}},
       }) {
    fakes.clear();
    auto h = create(c.image, c.start, mounts);
    ASSERT_TRUE(h) << h.error().message();
    ASSERT_TRUE(run((*h)->start()));
    auto runs = fakes.wait_runs(1);
    ASSERT_EQ(runs.size(), 1u) << c.image;
    EXPECT_EQ(runs[0].name, c.program);
    EXPECT_EQ(runs[0].argv, c.args);
    ASSERT_TRUE(run((*h)->stop()));
  }
}

TEST_F(WasiP2Test, ShellModuleReadsTheStartCommand) {
  auto h = create("", "echo up > /m/started; sleep infinity", mount);
  ASSERT_TRUE(h) << h.error().message();
  ASSERT_TRUE(run((*h)->start()));
  EXPECT_TRUE(test::run_until(io, [&] { return host_file("started") == "up\n"; }, std::chrono::seconds(60)));
  EXPECT_TRUE(run((*h)->get_metrics()).running) << "sleep infinity keeps the shell alive";
  EXPECT_TRUE(run((*h)->stop()));
  EXPECT_TRUE(test::runtime_children().empty());
}

TEST_F(WasiP2FakeTest, StartDoesNotWaitForTheShellToRead) {
  test::TempDir mods;
  const std::string deaf = (mods.path() / "wasi-p2-shell-deaf.wasm").string();
  touch(deaf);
  // Far more than a pipe holds, to a shell that never reads it.
  auto h = create(deaf, "sleep infinity #" + std::string(1 << 20, 'x'));
  ASSERT_TRUE(h);
  auto started = boost::asio::co_spawn(io, (*h)->start(), boost::asio::use_future);
  ASSERT_TRUE(test::run_until(io, [&] { return started.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_TRUE(started.get());
  ASSERT_TRUE(run((*h)->destroy()));
}

TEST_F(WasiP2FakeTest, InteractiveShellWorkingDirectoryIsQuoted) {
  test::TempDir root;
  const auto odd = root.path() / "a\"b'c $(touch pwned)";
  fs::create_directories(odd);
  ScopedCwd cwd(root.path());
  auto h = create("");
  ASSERT_TRUE(h);
  ASSERT_TRUE(run((*h)->run_interactive_shell(odd.string())));
  EXPECT_FALSE(fs::exists(root.path() / "pwned"));
  EXPECT_FALSE(fs::exists(odd / "pwned"));
}

TEST_F(WasiP2Test, LifecycleLeavesNoChild) {
  auto h = create("", std::nullopt, mount);
  ASSERT_TRUE(h);
  EXPECT_TRUE(run((*h)->stop())) << "stop before any start";
  ASSERT_TRUE(run((*h)->start()));
  auto first = test::runtime_children();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(run((*h)->start()));
  EXPECT_EQ(test::runtime_children(), first) << "a second start leaves the running child alone";
  auto out = run((*h)->execute("echo during"));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->stdout, "during\n");
  EXPECT_EQ(test::runtime_children(), first) << "execute runs in a process of its own and leaves it reaped";
  EXPECT_TRUE(run((*h)->get_metrics()).running);
  ASSERT_TRUE(run((*h)->stop()));
  EXPECT_TRUE(test::runtime_children().empty());
  EXPECT_FALSE(run((*h)->get_metrics()).running);

  ASSERT_TRUE(run((*h)->start()));
  EXPECT_EQ(test::runtime_children().size(), 1u);
  ASSERT_TRUE(run((*h)->destroy()));
  EXPECT_TRUE(test::runtime_children().empty());
}

TEST_F(WasiP2Test, ChildThatEndsIsNotReportedRunning) {
  auto h = create("/nonexistent/module.wasm");
  ASSERT_TRUE(h);
  ASSERT_TRUE(run((*h)->start()));
  auto ended = [&] { return !run((*h)->get_metrics()).running; };
  EXPECT_TRUE(test::run_until(io, ended, std::chrono::seconds(60)));
  ASSERT_TRUE(run((*h)->start())) << "an ended sandbox starts again";
  EXPECT_TRUE(test::run_until(io, ended, std::chrono::seconds(60)));
  EXPECT_TRUE(test::runtime_children().empty());
}

TEST_F(WasiP2Test, ExecuteAnswers) {
  std::ofstream(host.path() / "in") << "from the host\n";
  auto h = create("", std::nullopt, mount);
  ASSERT_TRUE(h);
  struct Case {
    std::string command;
    models::ExecuteCommandResponse want;
  };
  // A preview 2 command ends in success or failure only: every failing status reads 1.
  for (const auto& c : std::vector<Case>{
           {"echo hi", {"hi\n", "hi\n", "", 0}},
           {"echo oops >&2; exit 3", {"oops\n", "", "oops\n", 1}},
           {"echo a; echo b >&2", {"a\n\nb\n", "a\n", "b\n", 0}},
           {"true", {"", "", "", 0}},
           {"nosuch arg", {"sh: nosuch: not found\n", "", "sh: nosuch: not found\n", 1}},
           {"cat /m/in | wc -l && echo hello > /m/out; cat /m/out", {"1\nhello\n", "1\nhello\n", "", 0}},
       }) {
    auto got = run((*h)->execute(c.command));
    ASSERT_TRUE(got) << c.command << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.command;
  }
  EXPECT_EQ(host_file("out"), "hello\n");
  EXPECT_FALSE(run((*h)->get_metrics()).running) << "never started";
}

TEST_F(WasiP2Test, ModuleSeesOnlyItsMounts) {
  test::TempDir outside;
  std::ofstream(outside.path() / "secret") << "s";
  fs::create_directory_symlink(outside.path(), host.path() / "link");
  auto h = create("", std::nullopt, mount);
  ASSERT_TRUE(h);
  for (const char* command :
       {"cat /etc/passwd", "ls /", "cat /m/../../etc/passwd", "cat /m/link/secret", "echo x > /m/link/new",
        "cd /m/link"}) {
    auto got = run((*h)->execute(command));
    ASSERT_TRUE(got) << command;
    EXPECT_EQ(got->exit_code, 1) << command;
    EXPECT_EQ(got->stdout, "") << command;
    EXPECT_NE(got->stderr, "") << command;
  }
  EXPECT_FALSE(fs::exists(outside.path() / "new"));
}

TEST_F(WasiP2FakeTest, CommandKilledBySignalAnswersOne) {
  auto h = create("");
  ASSERT_TRUE(h);
  auto got = run((*h)->execute("kill -9 $$"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (models::ExecuteCommandResponse{"", "", "", 1}));
}

TEST_F(WasiP2Test, EnvironmentOfChildren) {
  ScopedEnv secret("KEL_TEST_SECRET", "s3cret");
  auto h = create("", std::nullopt, mount);
  ASSERT_TRUE(h);
  auto got = run((*h)->execute_with_env("echo \"$GREETING\" \"${KEL_TEST_SECRET:-none}\"", {{"GREETING", "it's me"}}));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->stdout, "it's me none\n");
  auto bad = run((*h)->execute_with_env("true", {{"A;rm -rf /", "x"}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), AppError::Kind::InvalidRequest);

  // The runtime process itself gets only the clean environment.
  ASSERT_TRUE(run((*h)->start()));
  auto kids = test::runtime_children();
  ASSERT_EQ(kids.size(), 1u);
  std::ifstream environ_file(fmt::format("/proc/{}/environ", kids[0]));
  for (std::string entry; std::getline(environ_file, entry, '\0');) {
    EXPECT_THAT(entry.substr(0, entry.find('=')), ::testing::AnyOf("PATH", "HOME", "TMPDIR", "LANG")) << entry;
  }
  ASSERT_TRUE(run((*h)->stop()));
}

}  // namespace
}  // namespace kel_ctrl::driver
