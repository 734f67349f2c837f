#include "driver/wasip2.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proc/run_coro.hpp"
#include "support/fake_runtime.hpp"
#include "support/run_awaitable.hpp"
#include "support/scoped_env.hpp"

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

class WasiP2Test : public ::testing::Test {
 protected:
  WasiP2Test() {
    backend.config["runtime"] = fakes.program("wasmtime");
    touch(shell_asset);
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

TEST_F(WasiP2Test, ProbeFailuresNameTheRuntime) {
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
    b.config["runtime"] = fakes.program("wasmtime");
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

TEST_F(WasiP2Test, StartCommandLines) {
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
  test::TempDir out;
  const auto marker = out.path() / "started";
  auto h = create("", "echo up > " + shell_quote(marker.string()) + "; sleep infinity");
  ASSERT_TRUE(h);
  ASSERT_TRUE(run((*h)->start()));
  EXPECT_TRUE(test::run_until(io, [&] { return fs::exists(marker); }));
  EXPECT_TRUE(run((*h)->get_metrics()).running);
  EXPECT_TRUE(run((*h)->stop()));
}

TEST_F(WasiP2Test, StartDoesNotWaitForTheShellToRead) {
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

TEST_F(WasiP2Test, InteractiveShellWorkingDirectoryIsQuoted) {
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
  test::TempDir mods;
  const std::string server = (mods.path() / "server.wasm").string();
  touch(server);
  auto h = create(server);
  ASSERT_TRUE(h);
  EXPECT_TRUE(run((*h)->stop())) << "stop before any start";
  ASSERT_TRUE(run((*h)->start()));
  auto runs = fakes.wait_runs(1);
  ASSERT_EQ(runs.size(), 1u);
  const int first = runs[0].pid;
  ASSERT_TRUE(run((*h)->start()));
  EXPECT_TRUE(test::process_alive(first)) << "a second start leaves the running child alone";
  EXPECT_TRUE(run((*h)->get_metrics()).running);
  ASSERT_TRUE(run((*h)->stop()));
  EXPECT_FALSE(test::process_exists(first));
  EXPECT_FALSE(run((*h)->get_metrics()).running);

  ASSERT_TRUE(run((*h)->start()));
  runs = fakes.wait_runs(2);
  ASSERT_EQ(runs.size(), 2u);
  ASSERT_TRUE(run((*h)->destroy()));
  EXPECT_FALSE(test::process_exists(runs[1].pid));
}

TEST_F(WasiP2Test, ChildThatEndsIsNotReportedRunning) {
  auto h = create("/nonexistent/module.wasm");
  ASSERT_TRUE(h);
  ASSERT_TRUE(run((*h)->start()));
  bool ended = false;
  EXPECT_TRUE(test::run_until(io, [&] {
    ended = !run((*h)->get_metrics()).running;
    return ended;
  }));
  ASSERT_TRUE(run((*h)->start())) << "an ended sandbox starts again";
  EXPECT_EQ(fakes.wait_runs(2).size(), 2u);
}

TEST_F(WasiP2Test, ExecuteAnswers) {
  test::TempDir mods;
  const std::string server = (mods.path() / "server.wasm").string();
  touch(server);
  auto h = create(server, std::nullopt, {{"/h/a", "/a", false}});
  ASSERT_TRUE(h);
  struct Case {
    std::string command;
    models::ExecuteCommandResponse want;
  };
  for (const auto& c : std::vector<Case>{
           {"echo hi", {"hi\n", "hi\n", "", 0}},
           {"echo oops >&2; exit 3", {"oops\n", "", "oops\n", 3}},
           {"echo a; echo b >&2", {"a\n\nb\n", "a\n", "b\n", 0}},
           {"true", {"", "", "", 0}},
           {"kill -9 $$", {"", "", "", 1}},
       }) {
    auto got = run((*h)->execute(c.command));
    ASSERT_TRUE(got) << c.command << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.command;
  }
  // Never started: each command ran in a fresh shell module that sees the mounts.
  for (const auto& call : fakes.runs()) {
    EXPECT_EQ(call.argv, concat(kRunFlags, {"--dir", "/h/a::/a", shell_asset.string()}));
  }
  EXPECT_FALSE(run((*h)->get_metrics()).running);
}

TEST_F(WasiP2Test, EnvironmentOfChildren) {
  ScopedEnv secret("KEL_TEST_SECRET", "s3cret");
  auto h = create("");
  ASSERT_TRUE(h);
  auto got = run((*h)->execute_with_env("echo \"$GREETING\"", {{"GREETING", "it's me"}}));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->stdout, "it's me\n");
  auto bad = run((*h)->execute_with_env("true", {{"A;rm -rf /", "x"}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), AppError::Kind::InvalidRequest);
  for (const auto& call : fakes.calls()) {
    EXPECT_EQ(call.env.count("KEL_TEST_SECRET"), 0u);
    EXPECT_EQ(call.env.count("KEL_DATA_DIR"), 0u);
    for (const auto& [name, value] : call.env) {
      // LC_CTYPE: Python's own locale coercion when LANG is C.
      EXPECT_THAT(name, ::testing::AnyOf("PATH", "HOME", "TMPDIR", "LANG", "LC_CTYPE"));
    }
  }
}

}  // namespace
}  // namespace kel_ctrl::driver
