#include "driver/wasix.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "proc/run_coro.hpp"
#include "support/fake_runtime.hpp"
#include "support/run_awaitable.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::driver {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using test::ScopedEnv;

class WasixTest : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return test::run_awaitable(io, std::move(op));
  }

  Result<std::unique_ptr<VmHandle>> create(const WasixBackend& b, std::string image,
                                           std::optional<std::string> start_command = std::nullopt,
                                           std::vector<models::MountConfig> mounts = {}) {
    return run(b.create_sandbox(test::wasm_params("sb-x", std::move(image), std::move(start_command), std::move(mounts))));
  }

  WasixBackend backend_for(const std::string& program) {
    WasixBackend b;
    b.config["runtime"] = fakes.program(program);
    return b;
  }

  static WasixHandle& as_wasix(std::unique_ptr<VmHandle>& h) { return *handle_as<WasixHandle>(*h); }

  boost::asio::io_context io;
  test::FakeRuntimes fakes;
  ScopedEnv no_runtime{"TOVVM_WASIX_RUNTIME", nullptr};
  ScopedEnv no_image{"TOVVM_WASIX_IMAGE", nullptr};
  ScopedEnv no_vorbel{"TOVVM_VORBEL_WASIX_IMAGE", nullptr};
};

TEST_F(WasixTest, RuntimeProgramAndProbe) {
  WasixBackend plain;
  EXPECT_EQ(plain.runtime_binary(), "wasmer");
  {
    ScopedEnv env("TOVVM_WASIX_RUNTIME", "");
    EXPECT_EQ(plain.runtime_binary(), "");
  }
  const std::string broken = fakes.program("broken-wasmer");
  struct Case {
    std::string runtime;
    std::string want;
  };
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
    auto b = backend_for("wasmer");
    if (c.config_image) b.config["image"] = *c.config_image;
    auto h = create(b, c.image);
    ASSERT_TRUE(h) << c.image;
    EXPECT_EQ(as_wasix(*h).image(), c.want) << "image '" << c.image << "'";
  }
}

TEST_F(WasixTest, VorbelArtifact) {
  test::TempDir tree;
  fs::create_directories(tree.path() / "deep");
  test::ScopedCwd cwd(tree.path() / "deep");
  auto b = backend_for("wasmer");
  auto missing = create(b, "vorbel");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "image=vorbel requires a real third-party/vorbel artifact (set TOVVM_VORBEL_WASIX_IMAGE or include "
            "third-party/vorbel/dist/vorbel-wasix.wasm)");
  test::touch(tree.path() / "third-party/vorbel/dist/vorbel-wasix.wasm");
  auto found = create(b, "Vorbel");
  ASSERT_TRUE(found);
  EXPECT_EQ(as_wasix(*found).image(), (fs::canonical(tree.path()) / "third-party/vorbel/dist/vorbel-wasix.wasm").string());
  ScopedEnv env("TOVVM_VORBEL_WASIX_IMAGE", " /v/x.wasm ");
  auto named = create(b, "vorbel");
  ASSERT_TRUE(named);
  EXPECT_EQ(as_wasix(*named).image(), "/v/x.wasm");
}

TEST_F(WasixTest, CommandLines) {
  const std::vector<models::MountConfig> mounts{{"/h/z", "/z", true}, {"/h/y", "/y", false}};
  const Args vols{"--volume", "/h/z:/z", "--volume", "/h/y:/y"};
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
    fakes.clear();
    auto h = create(backend_for(c.program), c.image, c.start, mounts);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(as_wasix(*h).wasmer_cli(), c.program == "wasmer");
    if (!c.exec_args.empty()) {
      auto out = run((*h)->execute("echo hi"));
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(out->stdout, "hi\n");
    }
    ASSERT_TRUE(run((*h)->start()));
    auto runs = fakes.wait_runs(c.exec_args.empty() ? 1 : 2);
    ASSERT_EQ(runs.size(), c.exec_args.empty() ? 1u : 2u);
    if (!c.exec_args.empty()) EXPECT_EQ(runs.front().argv, c.exec_args) << c.program << " " << c.image;
    EXPECT_EQ(runs.back().argv, c.start_args) << c.program << " " << c.image;
    EXPECT_TRUE(run((*h)->get_metrics()).running);
    ASSERT_TRUE(run((*h)->stop()));
    EXPECT_FALSE(test::process_exists(runs.back().pid));
  }
}

TEST_F(WasixTest, ExecuteAndLifecycle) {
  ScopedEnv secret("KEL_TEST_SECRET", "s3cret");
  auto h = create(backend_for("wasmer"), "");
  ASSERT_TRUE(h);
  auto out = run((*h)->execute("echo out; echo err >&2; exit 4"));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (models::ExecuteCommandResponse{"out\n\nerr\n", "out\n", "err\n", 4}));
  auto leak = run((*h)->execute("echo \"${KEL_TEST_SECRET:-none}\""));
  ASSERT_TRUE(leak);
  EXPECT_EQ(leak->stdout, "none\n");

  EXPECT_TRUE(run((*h)->stop())) << "stop before any start";
  ASSERT_TRUE(run((*h)->start()));
  auto runs = fakes.wait_runs(3);
  ASSERT_EQ(runs.size(), 3u);
  const int pid = runs.back().pid;
  ASSERT_TRUE(run((*h)->start()));
  EXPECT_TRUE(test::process_alive(pid)) << "a second start leaves the running child alone";
  auto during = run((*h)->execute("echo still"));
  ASSERT_TRUE(during);
  EXPECT_TRUE(test::process_alive(pid)) << "execute leaves the sandbox's process alone";
  ASSERT_TRUE(run((*h)->destroy()));
  EXPECT_FALSE(test::process_exists(pid));
  EXPECT_FALSE(run((*h)->get_metrics()).running);
}

}  // namespace
}  // namespace kel_ctrl::driver
