#include "driver/msb.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/fake_msb_server.hpp"
#include "support/fake_runtime.hpp"
#include "support/run_awaitable.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::driver {
namespace {

using models::ExecuteCommandResponse;
using models::SandboxType;
using test::ScopedEnv;

constexpr const char* kKey = "k-123";

class MsbTest : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> op) {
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

  boost::asio::io_context io;
  test::FakeMsbServer server{io, kKey};
  ScopedEnv url{"MSB_SERVER_URL", server.url().c_str()};
  ScopedEnv key{"MSB_API_KEY", kKey};
  MsbBackend backend;
};

TEST_F(MsbTest, RunsCodeInEachLanguage) {
  struct Case {
    SandboxType type;
    std::string code;
    std::string printed;
  };
  for (const auto& c : std::vector<Case>{{SandboxType::Python, "print(6*7)", "42\n"},
                                         {SandboxType::Node, "console.log(6*7)", "42\n"},
                                         {SandboxType::Python, "import sys; sys.stderr.write('e')", ""}}) {
    auto h = create("sb-" + std::string(models::written_form(c.type)), c.type);
    ASSERT_TRUE(h) << h.error().message();
    auto got = run((*h)->execute(c.code));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, (ExecuteCommandResponse{c.printed, c.printed, "", 0})) << c.code;
    EXPECT_TRUE(run((*h)->stop()));
  }
  EXPECT_FALSE(backend.supports_sandbox_type(SandboxType::Shell));
  EXPECT_TRUE(backend.supports_sandbox_type(SandboxType::Node));
}

TEST_F(MsbTest, CreateFailures) {
  auto shell = create("sb-sh", SandboxType::Shell);
  ASSERT_FALSE(shell);
  EXPECT_EQ(shell.error().message(), "Unsupported sandbox type: Shell sandboxes are not supported by MSB backend");
  EXPECT_TRUE(server.calls().empty()) << "nothing reached the server";

  auto refused = create("fail-start-1", SandboxType::Python);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Failed to create sandbox: Failed to start Python sandbox: image pull failed for fail-start-1 (code -32000)");

  ScopedEnv wrong("MSB_API_KEY", "not-the-key");
  auto denied = create("sb-1", SandboxType::Node);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(),
            "Failed to create sandbox: Failed to start Node sandbox: Invalid or missing API key (code -32002)");
}

TEST_F(MsbTest, KeyFromDotenvWhenUnset) {
  test::TempDir dir;
  std::ofstream(dir.path() / ".env") << "# local settings\nOTHER=1\nexport MSB_API_KEY=\"" << kKey << "\"\n";
  test::ScopedCwd cwd(dir.path());
  ScopedEnv unset("MSB_API_KEY", nullptr);
  auto h = create("sb-env", SandboxType::Python);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(::getenv("MSB_API_KEY"), nullptr) << "the process environment is not changed";
}

TEST(MsbDotenv, ApiKeyLine) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<Case>{{"MSB_API_KEY=abc\n", "abc"},
                                         {"  MSB_API_KEY = 'a b' \n", "a b"},
                                         {"MSB_API_KEY=abc # note", "abc"},
                                         {"MSB_API_KEY=\"a#b\"", "a#b"},
                                         {"#MSB_API_KEY=abc\nMSB_API_KEYS=x", std::nullopt},
                                         {"MSB_API_KEY=one\nMSB_API_KEY=two", "two"}}) {
    EXPECT_EQ(msb::api_key_from_dotenv(c.text), c.want) << c.text;
  }
}

TEST_F(MsbTest, StartCommandOutcomeIsIgnored) {
  auto h = create("sb-start", SandboxType::Python, "raise SystemExit(3)");
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(server.calls(), (std::vector<std::string>{"sandbox.start", "sandbox.repl.run"}));
}

TEST_F(MsbTest, LifecycleAndMetrics) {
  auto h = create("sb-life", SandboxType::Python);
  ASSERT_TRUE(h);
  auto up = run((*h)->get_metrics());
  EXPECT_EQ(up.cpu_usage, 2.5);
  EXPECT_EQ(up.memory_usage, 64u);
  EXPECT_TRUE(up.running);

  ASSERT_TRUE(run((*h)->stop()));
  ASSERT_TRUE(run((*h)->start())) << "start does not reach the server";
  auto down = run((*h)->get_metrics());
  EXPECT_FALSE(down.running);
  EXPECT_FALSE(down.cpu_usage);
  auto after = run((*h)->execute("print(1)"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(),
            "Failed to execute command: Python sandbox run error: Sandbox sb-life is not running (code -32003)");

  auto failing = create("fail-metrics-1", SandboxType::Node);
  ASSERT_TRUE(failing);
  auto none = run((*failing)->get_metrics());
  EXPECT_FALSE(none.cpu_usage);
  EXPECT_FALSE(none.memory_usage);
  EXPECT_FALSE(none.running);
}

TEST_F(MsbTest, DestroyStopsTheServerSandbox) {
  auto h = create("sb-gone", SandboxType::Node);
  ASSERT_TRUE(h);
  ASSERT_TRUE(run((*h)->destroy()));
  msb::Sandbox probe(msb::Language::Node, "sb-gone");
  auto running = run(probe.is_running());
  ASSERT_TRUE(running) << running.error();
  EXPECT_FALSE(*running);
  EXPECT_TRUE(run((*h)->destroy())) << "a sandbox that is already stopped";

  auto stuck = create("fail-stop-1", SandboxType::Node);
  ASSERT_TRUE(stuck);
  auto refused = run((*stuck)->destroy());
  ASSERT_FALSE(refused) << "the server sandbox still runs";
  EXPECT_EQ(refused.error().message(), "Internal error: Failed to stop Node sandbox: stop refused (code -32000)");
}

TEST_F(MsbTest, RefusedOperations) {
  auto h = create("sb-ref", SandboxType::Python);
  ASSERT_TRUE(h);
  for (auto dir : {std::optional<std::string>(), std::optional<std::string>("/tmp")}) {
    auto shell = run((*h)->run_interactive_shell(dir));
    ASSERT_FALSE(shell);
    EXPECT_EQ(shell.error().message(), "Unsupported sandbox type: interactive shell not supported for msb backend");
  }
  auto with_env = run((*h)->execute_with_env("print(1)", {{"A", "1"}}));
  ASSERT_FALSE(with_env);
  EXPECT_EQ(with_env.error().kind(), AppError::Kind::InvalidRequest);
  auto plain = run((*h)->execute_with_env("print('x')", {}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->stdout, "x\n");
}

}  // namespace
}  // namespace kel_ctrl::driver
