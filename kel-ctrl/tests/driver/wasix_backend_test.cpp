/*
 * Drives the WASIX backend through its public calls, partly on fake runtime programs that log
 * their argument lists and partly on the built WebAssembly engine. The usual path is to take a
 * backend from the fixture, create a sandbox on it, and check the handle's image, output, logged
 * command lines or child processes. The coroutines run one after another on the fixture's single
 * io_context, so steps happen in the order written. The fixture also unsets the variables that
 * pick runtime and image, so the caller's shell can't change a result. Tests on the real engine
 * have to look at `skip` before they use the backend.
 */
#include "driver/wasix.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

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
using test::ScopedEnv;

class WasixTest : public ::testing::Test {
 protected:
  // Blocks until the coroutine has finished. An awaitable is move-only, so it is taken by value
  // and moved on.
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return test::run_awaitable(io, std::move(op));
  }

  // Hands a failure back as a Result, so that tests can check its text. A `start_command` of
  // nullopt is not the same as an empty one: CommandLines expects `sleep infinity` for the first
  // and no command at all for the second.
  Result<std::unique_ptr<VmHandle>> create(const WasixBackend& b, std::string image,
                                           std::optional<std::string> start_command = std::nullopt,
                                           std::vector<models::MountConfig> mounts = {}) {
    return run(b.create_sandbox(test::wasm_params("sb-x", std::move(image), std::move(start_command), std::move(mounts))));
  }

  // The fake runtime under `program`: it logs its calls and runs /bin/sh for `-lc`.
  WasixBackend backend_for(const std::string& program) {
    WasixBackend b;
    // The name also decides the form of the command line: CommandLines expects `wasmer_cli()` to
    // hold for `wasmer` but not for `wasix-host-runner`.
    b.config["runtime"] = fakes.program(program);
    return b;
  }

  // The real engine: a stand-in of the build folder running the shell module as `wasmer/bash`.
  WasixBackend real(const std::string& program) {
    std::string why;
    if (!test::wasm_engines_built(why)) {
      // A missing engine fails the test under CI=true and only skips it elsewhere. ADD_FAILURE
      // doesn't leave the function, so `skip` is set in both cases and a backend is still
      // returned.
      if (const char* ci = std::getenv("CI"); ci && std::string_view(ci) == "true") ADD_FAILURE() << why;
      skip = why;
    }
    WasixBackend b;
    b.config["runtime"] = test::wasm_runtime(program);
    return b;
  }
  // Empty as long as the engine is there. `real` can't end the test itself, so it leaves the
  // reason here for the test body.
  std::string skip;

  // Must stay above `mount`, whose initializer reads this path: members are initialized in the
  // order of declaration.
  test::TempDir host;
  const std::vector<models::MountConfig> mount{{host.path().string(), "/m", false}};

  // Dereferences without a check, so callers first assert that creation succeeded.
  static WasixHandle& as_wasix(std::unique_ptr<VmHandle>& h) { return *handle_as<WasixHandle>(*h); }

  boost::asio::io_context io;
  test::FakeRuntimes fakes;
  // A null value unsets the variable, which differs from setting it to "": RuntimeProgramAndProbe
  // relies on the two giving different programs.
  ScopedEnv no_runtime{"TOVVM_WASIX_RUNTIME", nullptr};
  ScopedEnv no_image{"TOVVM_WASIX_IMAGE", nullptr};
  ScopedEnv no_vorbel{"TOVVM_VORBEL_WASIX_IMAGE", nullptr};
};

TEST_F(WasixTest, RuntimeProgramAndProbe) {
  WasixBackend plain;
  EXPECT_EQ(plain.runtime_binary(), "wasmer");
  {
    // Only an unset variable falls back to `wasmer`; one that is set but empty is taken as it
    // stands.
    ScopedEnv env("TOVVM_WASIX_RUNTIME", "");
    EXPECT_EQ(plain.runtime_binary(), "");
  }
  const std::string broken = fakes.program("broken-wasmer");
  struct Case {
    std::string runtime;
    std::string want;
  };
  // Creation itself must report an unusable runtime, before any command is executed. A program
  // that can't be started and one that starts but refuses to work give different texts.
  for (const auto& c : std::vector<Case>{
           {"/nonexistent/wasmer", "Failed to execute WASIX runtime '/nonexistent/wasmer': No such file or directory"},
           {broken, "WASIX runtime '" + broken + "' is unavailable: license check failed"}}) {
    WasixBackend b;
    b.config["runtime"] = c.runtime;
    auto h = create(b, "");
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().kind(), AppError::Kind::SandboxCreationFailed);
    EXPECT_EQ(h.error().text(), c.want);
  }
}

// A blank image falls back to the config, then the environment, then `wasmer/bash`: with
// `team/shell` in the environment and `cfg/shell` in the config, the result is `cfg/shell`. Known
// shell names are matched without regard to case or outer spaces and beat the environment. Other
// names pass through untouched, so ` spaced/pkg ` keeps its spaces.
TEST_F(WasixTest, ImageResolution) {
  struct Case {
    std::string image;
    std::string want;
    std::optional<std::string> env_image{};
    std::optional<std::string> config_image{};
  };
  for (const auto& c : std::vector<Case>{
           {"", "wasmer/bash"},
           {"  ", "wasmer/bash"},
           {"rerovozazuzi/node", "wasmer/bash"},
           {"", "team/shell", "team/shell"},
           {"", "cfg/shell", "team/shell", "cfg/shell"},
           {" WASMER/PELWANOTH/BASH ", "wasmer/bash", "team/shell"},
           {"Pelwanoth/Bash", "wasmer/bash"},
           {"./rel/mod.wasm", "./rel/mod.wasm"},
           {" spaced/pkg ", " spaced/pkg "},
       }) {
    ScopedEnv env("TOVVM_WASIX_IMAGE", c.env_image);
    auto b = real("wasmer");
    if (!skip.empty()) SKIP_MISSING() << skip;
    // Set only when the row has a value, so the other rows run with no `image` key from the test.
    if (c.config_image) b.config["image"] = *c.config_image;
    auto h = create(b, c.image);
    ASSERT_TRUE(h) << c.image;
    EXPECT_EQ(as_wasix(*h).image(), c.want) << "image '" << c.image << "'";
  }
}

TEST_F(WasixTest, VorbelArtifact) {
  test::TempDir tree;
  fs::create_directories(tree.path() / "deep");
  // The artifact will appear in the parent of this folder, so finding it proves that the search
  // climbs from the working directory. Being declared after `tree`, this guard is destroyed before
  // the folder is.
  test::ScopedCwd cwd(tree.path() / "deep");
  auto b = real("wasmer");
  if (!skip.empty()) SKIP_MISSING() << skip;
  auto missing = create(b, "vorbel");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "image=vorbel requires a real third-party/vorbel artifact (set TOVVM_VORBEL_WASIX_IMAGE or include "
            "third-party/vorbel/dist/vorbel-wasix.wasm)");
  test::touch(tree.path() / "third-party/vorbel/dist/vorbel-wasix.wasm");
  auto found = create(b, "Vorbel");
  ASSERT_TRUE(found);
  // The expected path is canonical because the temporary folder may itself be reached through a
  // symlink.
  EXPECT_EQ(as_wasix(*found).image(), (fs::canonical(tree.path()) / "third-party/vorbel/dist/vorbel-wasix.wasm").string());
  // The variable wins over the file that still lies in `tree`, and its value is trimmed. Creation
  // succeeds although the test never makes `/v/x.wasm`.
  ScopedEnv env("TOVVM_VORBEL_WASIX_IMAGE", " /v/x.wasm ");
  auto named = create(b, "vorbel");
  ASSERT_TRUE(named);
  EXPECT_EQ(as_wasix(*named).image(), "/v/x.wasm");
}

TEST_F(WasixTest, CommandLines) {
  // The mounts differ in their third field, yet both become a plain `host:guest` argument, in the
  // order given.
  const std::vector<models::MountConfig> mounts{{"/h/z", "/z", true}, {"/h/y", "/y", false}};
  const Args vols{"--volume", "/h/z:/z", "--volume", "/h/y:/y"};
  // Puts the volumes between the runtime's own options and the `--` that starts the module's
  // arguments.
  auto with_vols = [&](Args head, const Args& tail) {
    head.insert(head.end(), vols.begin(), vols.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Case {
    std::string program;
    std::string image;
    std::optional<std::string> start;
    Args start_args;
    Args exec_args;  // for the command "echo hi"
  };
  // The shell image gets its command as one string after `-lc`, while other images get it split at
  // whitespace: `serve --port  8080` gives three arguments despite the double space. The host
  // runner takes each argument behind its own `--arg` and gets no volumes. Empty `exec_args` means
  // that the row skips the execute step.
  for (const auto& c : std::vector<Case>{
           {"wasmer", "", std::nullopt, with_vols({"run", "wasmer/bash", "--net"}, {"--", "-lc", "sleep infinity"}),
            with_vols({"run", "wasmer/bash", "--net"}, {"--", "-lc", "echo hi"})},
           {"wasmer", "srv/static-web-server", "  ", with_vols({"run", "srv/static-web-server", "--net"}, {}),
            with_vols({"run", "srv/static-web-server", "--net"}, {"--", "-lc", "echo hi"})},
           {"wasmer", "my-vorbel-app", "serve --port  8080",
            with_vols({"run", "my-vorbel-app", "--net"}, {"--", "serve", "--port", "8080"}), {}},
           {"wasmer", "wasmer/bash", "", with_vols({"run", "wasmer/bash", "--net"}, {}), {}},
           {"wasix-host-runner", "wasmer/bash", std::nullopt, {"--wasm", "wasmer/bash"},
            {"--wasm", "wasmer/bash", "--arg", "-lc", "--arg", "echo hi"}},
           {"wasix-host-runner", "wasmer/bash", "sleep 100", {"--wasm", "wasmer/bash", "--arg", "-lc", "--arg", "sleep 100"}, {}},
           {"wasix-host-runner", "spin-fileserver", "a b", {"--wasm", "spin-fileserver", "--arg", "a", "--arg", "b"}, {}},
       }) {
    // The fakes are shared by all rows, so old runs would spoil the counts below.
    fakes.clear();
    auto h = create(backend_for(c.program), c.image, c.start, mounts);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(as_wasix(*h).wasmer_cli(), c.program == "wasmer");
    if (!c.exec_args.empty()) {
      // Executing before `start` fixes the log order: the execute run is at the front and the
      // started one at the back.
      auto out = run((*h)->execute("echo hi"));
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(out->stdout, "hi\n");
    }
    ASSERT_TRUE(run((*h)->start()));
    // The child writes its log on its own time, so it may lag behind `start` returning. The probe
    // made during creation isn't among the counted runs.
    auto runs = fakes.wait_runs(c.exec_args.empty() ? 1 : 2);
    ASSERT_EQ(runs.size(), c.exec_args.empty() ? 1u : 2u);
    if (!c.exec_args.empty()) {
      EXPECT_EQ(runs.front().argv, c.exec_args) << c.program << " " << c.image;
    }
    EXPECT_EQ(runs.back().argv, c.start_args) << c.program << " " << c.image;
    EXPECT_TRUE(run((*h)->get_metrics()).running);
    ASSERT_TRUE(run((*h)->stop()));
    // The process has to be gone by the time `stop` returns, not merely asked to end.
    EXPECT_FALSE(test::process_exists(runs.back().pid));
  }
}

TEST_F(WasixTest, ExecuteAndLifecycle) {
  // Set in the test's own environment, so the `none` expected below shows that the module doesn't
  // inherit it.
  ScopedEnv secret("KEL_TEST_SECRET", "s3cret");
  auto backend = real("wasmer");
  if (!skip.empty()) SKIP_MISSING() << skip;
  auto h = create(backend, "", std::nullopt, mount);
  ASSERT_TRUE(h) << h.error().message();
  struct Case {
    std::string command;
    models::ExecuteCommandResponse want;
  };
  // The first field joins both streams with a newline when neither is empty: `out\n` and `err\n`
  // give `out\n\nerr\n`. With one stream empty it is just the other. These commands run before any
  // `start`, so execute doesn't depend on it.
  for (const auto& c : std::vector<Case>{
           {"echo out; echo err >&2; exit 4", {"out\n\nerr\n", "out\n", "err\n", 4}},
           {"echo \"${KEL_TEST_SECRET:-none}\"", {"none\n", "none\n", "", 0}},
           {"nosuch", {"sh: nosuch: not found\n", "", "sh: nosuch: not found\n", 127}},
           {"echo hello > /m/f && cat /m/f | wc -c", {"6\n", "6\n", "", 0}},
       }) {
    auto out = run((*h)->execute(c.command));
    ASSERT_TRUE(out) << c.command << ": " << out.error().message();
    EXPECT_EQ(*out, c.want) << c.command;
  }

  EXPECT_TRUE(run((*h)->stop())) << "stop before any start";
  ASSERT_TRUE(run((*h)->start()));
  // Exactly one child also proves that the execute calls above left none behind.
  auto kids = test::runtime_children();
  ASSERT_EQ(kids.size(), 1u);
  ASSERT_TRUE(run((*h)->start()));
  EXPECT_EQ(test::runtime_children(), kids) << "a second start leaves the running child alone";
  auto during = run((*h)->execute("echo still"));
  ASSERT_TRUE(during);
  EXPECT_EQ(during->stdout, "still\n");
  EXPECT_EQ(test::runtime_children(), kids) << "execute leaves the sandbox's process alone";
  EXPECT_TRUE(run((*h)->get_metrics()).running);
  ASSERT_TRUE(run((*h)->destroy()));
  EXPECT_TRUE(test::runtime_children().empty());
  // A destroyed handle must still answer a metrics call.
  EXPECT_FALSE(run((*h)->get_metrics()).running);
}

TEST_F(WasixTest, ModuleSeesOnlyItsMounts) {
  auto backend = real("wasmer");
  if (!skip.empty()) SKIP_MISSING() << skip;
  test::TempDir outside;
  // The temporary stream closes at the end of the statement, so the secret is on disk before a
  // command looks for it.
  std::ofstream(outside.path() / "secret") << "s";
  // The link lies inside the mounted folder but leads out of it, so a path that looks permitted
  // ends outside the mount.
  std::filesystem::create_directory_symlink(outside.path(), host.path() / "link");
  auto h = create(backend, "", std::nullopt, mount);
  ASSERT_TRUE(h);
  for (const char* command : {"cat /etc/passwd", "ls /", "cat /m/../../etc/passwd", "cat /m/link/secret",
                                     "echo x > /m/link/new", "mkdir /m/link/d", "cd /m/link"}) {
    auto got = run((*h)->execute(command));
    ASSERT_TRUE(got) << command;
    EXPECT_NE(got->exit_code, 0) << command;
    EXPECT_EQ(got->stdout, "") << command;
    // The text tells a refusal from an ordinary missing file, which would also give a nonzero exit
    // code.
    EXPECT_THAT(got->stderr, ::testing::HasSubstr("Capabilities insufficient")) << command;
  }
  // Checked on the host, since an error message alone wouldn't prove that nothing was created.
  EXPECT_FALSE(std::filesystem::exists(outside.path() / "new"));
  EXPECT_FALSE(std::filesystem::exists(outside.path() / "d"));
}

TEST_F(WasixTest, HostRunnerRunsTheShellWithoutMounts) {
  auto backend = real("wasix-host-runner");
  if (!skip.empty()) SKIP_MISSING() << skip;
  auto h = create(backend, "", std::nullopt, mount);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_FALSE(as_wasix(*h).wasmer_cli());
  // `echo hi` still works, and the exit code is that of the last command, `ls /m`.
  auto out = run((*h)->execute("echo hi; ls /m"));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->stdout, "hi\n");
  EXPECT_EQ(out->exit_code, 2) << "the host runner passes no mounts";
}

}  // namespace
}  // namespace kel_ctrl::driver
