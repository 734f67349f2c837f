// The microsandbox back end on the server stand-in (tools/bin/msb-server): each sandbox a podman
// container of the local image with python3 and node (scripts/setup-containers.sh). Runs in a
// network namespace of its own. Without the set-up it fails.
#include "driver/msb.hpp"

#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/containers.hpp"
#include "support/fake_runtime.hpp"
#include "support/msb_server.hpp"
#include "support/run_awaitable.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::driver {
namespace {

using models::ExecuteCommandResponse;
using models::SandboxType;
using test::ScopedEnv;

constexpr const char* kKey = "k-real-1";

// Runs the back end against a server that is started anew for each test. The suite's set-up
// prepares containers and network once and keeps the outcome in two static members; the
// constructor starts the server and points MSB_SERVER_URL at it, and SetUp fails the test when the
// preparation did not work.
class MsbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    // The network is isolated only once the container set-up has worked, so the reason kept is
    // that of the first step that failed.
    ready = test::use_container_setup(why) && test::isolate_network(why);
    if (ready && test::shell_output("podman image exists localhost/bookworm-node && echo yes") != "yes\n") {
      ready = false;
      why = "the image localhost/bookworm-node is missing: run scripts/setup-containers.sh";
    }
    if (!ready) reason = why;
  }
  // A fatal failure in SetUp makes GoogleTest skip the test body, which would otherwise talk to a
  // server that was never started.
  void SetUp() override { ASSERT_TRUE(ready) << reason; }
  static inline bool ready = false;
  static inline std::string reason;

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    // The operation is driven on the same io context that the server was given.
    return test::run_awaitable(io, std::move(op));
  }

  Result<std::unique_ptr<VmHandle>> create(std::string id, SandboxType type,
                                           std::optional<std::string> start_command = std::nullopt) {
    CreateParams p;
    p.id = std::move(id);
    p.sandbox_type = type;
    p.image = "ignored/image";
    p.start_command = std::move(start_command);
    return run(backend.create_sandbox(p));
  }

  // The podman container of a sandbox, as `podman inspect` shows it (null when there is none).
  nlohmann::json container(const std::string& name) {
    auto out = test::shell_output(fmt::format("podman container inspect {}-default-{} 2>/dev/null", prefix, name));
    // Parsing without exceptions: when podman prints nothing, the result is a discarded value,
    // which is no array, and the caller gets null.
    auto j = nlohmann::json::parse(out, nullptr, false);
    return j.is_array() && !j.empty() ? j[0] : nlohmann::json();
  }

  // The process id keeps this run's containers apart from those of another run on the same
  // machine.
  const std::string prefix = fmt::format("msbt{}", ::getpid());
  // Declared before the server, so it is destroyed after it.
  boost::asio::io_context io;
  std::optional<test::MsbServer> server;
  // Optional because the address is known only once the server runs. Being declared later, it is
  // undone before the server goes.
  std::optional<ScopedEnv> url;
  ScopedEnv key{"MSB_API_KEY", kKey};
  MsbBackend backend;

 public:
  MsbTest() {
    // The constructor runs before SetUp. Without the preparation it starts nothing and leaves the
    // reporting to SetUp.
    if (!ready) return;
    server.emplace(io, test::MsbServer::real(kKey, prefix), prefix);
    url.emplace("MSB_SERVER_URL", server->url().c_str());
  }
};

TEST_F(MsbTest, RunsCodeInEachLanguageInAContainer) {
  struct Case {
    SandboxType type;
    std::string code;
    std::string printed;
  };
  // The third program writes to stderr alone, and the expected answer is empty in both streams
  // with exit code 0.
  for (const auto& c : std::vector<Case>{{SandboxType::Python, "import sys; print(6*7, sys.version_info[0])", "42 3\n"},
                                         {SandboxType::Node, "console.log(6*7, typeof process.version)", "42 string\n"},
                                         {SandboxType::Python, "import sys; sys.stderr.write('e')", ""}}) {
    // Python comes up twice with the same id, which works because the first round's stop has
    // removed its container.
    const std::string id = "sb-" + std::string(models::written_form(c.type));
    auto h = create(id, c.type);
    ASSERT_TRUE(h) << h.error().message();
    auto ctr = container(id);
    ASSERT_FALSE(ctr.is_null()) << "a podman container per sandbox";
    EXPECT_TRUE(ctr["State"]["Running"].get<bool>());
    // The client's default resources reach podman.
    EXPECT_EQ(ctr["HostConfig"]["Memory"], 512ll << 20);
    // Podman counts in billionths of a CPU, so this is one CPU. The memory above is 512 MiB, or
    // 536870912 bytes.
    EXPECT_EQ(ctr["HostConfig"]["NanoCpus"], 1000000000ll);
    auto got = run((*h)->execute(c.code));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, (ExecuteCommandResponse{c.printed, c.printed, "", 0})) << c.code;
    EXPECT_TRUE(run((*h)->stop()));
    EXPECT_TRUE(container(id).is_null()) << "stop removes the container";
  }
}

TEST_F(MsbTest, CreateFailures) {
  auto refused = create("bad name!", SandboxType::Python);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Failed to create sandbox: Failed to start Python sandbox: Invalid sandbox name: 'bad name!' (code -32001)");

  // Covers the fixture's key until the test ends. The back end was built before this line, so the
  // refusal also shows that the key is looked up when a sandbox is created.
  ScopedEnv wrong("MSB_API_KEY", "not-the-key");
  auto denied = create("sb-1", SandboxType::Node);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(),
            "Failed to create sandbox: Failed to start Node sandbox: Invalid or missing API key (code -32002)");
  EXPECT_TRUE(container("sb-1").is_null());
}

TEST_F(MsbTest, KeyFromDotenvWhenUnset) {
  test::TempDir dir;
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // create reads it. The line tries a comment, another variable, an export prefix and double
  // quotes.
  std::ofstream(dir.path() / ".env") << "# local settings\nOTHER=1\nexport MSB_API_KEY=\"" << kKey << "\"\n";
  // Declared after the directory, so the old working directory is restored before the temporary
  // one is removed.
  test::ScopedCwd cwd(dir.path());
  ScopedEnv unset("MSB_API_KEY", nullptr);
  auto h = create("sb-env", SandboxType::Python);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(::getenv("MSB_API_KEY"), nullptr) << "the process environment is not changed";
  EXPECT_TRUE(run((*h)->destroy()));
}

TEST_F(MsbTest, StartCommandOutcomeIsIgnored) {
  // The start command ends with status 3, and creating the sandbox must succeed all the same.
  auto h = create("sb-start", SandboxType::Python, "raise SystemExit(3)");
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_TRUE(run((*h)->destroy()));
}

TEST_F(MsbTest, LifecycleAndMetrics) {
  auto h = create("sb-life", SandboxType::Python);
  ASSERT_TRUE(h);
  auto up = run((*h)->get_metrics());
  EXPECT_TRUE(up.cpu_usage);
  EXPECT_TRUE(up.memory_usage);
  EXPECT_TRUE(up.running);

  ASSERT_TRUE(run((*h)->stop()));
  // Start answers success without waking the sandbox: the metrics below still say it is not
  // running, and execute gets the server's error -32003.
  ASSERT_TRUE(run((*h)->start())) << "start does not reach the server";
  auto down = run((*h)->get_metrics());
  EXPECT_FALSE(down.running);
  EXPECT_FALSE(down.cpu_usage);
  auto after = run((*h)->execute("print(1)"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(),
            "Failed to execute command: Python sandbox run error: Sandbox sb-life is not running (code -32003)");
  EXPECT_TRUE(run((*h)->destroy())) << "a sandbox that is already stopped";
}

TEST_F(MsbTest, RefusedOperations) {
  auto h = create("sb-ref", SandboxType::Node);
  ASSERT_TRUE(h);
  for (auto dir : {std::optional<std::string>(), std::optional<std::string>("/tmp")}) {
    auto shell = run((*h)->run_interactive_shell(dir));
    ASSERT_FALSE(shell);
    EXPECT_EQ(shell.error().message(), "Unsupported sandbox type: interactive shell not supported for msb backend");
  }
  auto with_env = run((*h)->execute_with_env("console.log(1)", {{"A", "1"}}));
  ASSERT_FALSE(with_env);
  EXPECT_EQ(with_env.error().kind(), AppError::Kind::InvalidRequest);
  // An empty set of variables is not refused; it runs as a plain execute does.
  auto plain = run((*h)->execute_with_env("console.log('x')", {}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->stdout, "x\n");
  EXPECT_TRUE(run((*h)->destroy()));
}

}  // namespace
}  // namespace kel_ctrl::driver
