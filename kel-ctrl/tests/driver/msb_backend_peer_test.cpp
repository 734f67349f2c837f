// The microsandbox back end against the fake server, for what a real server cannot be made to
// do: refuse a stop, fail its metrics. Everything else runs on the real stand-in
// (msb_backend_container_test.cpp).
#include "driver/msb.hpp"

#include <gtest/gtest.h>

#include "support/msb_server.hpp"
#include "support/run_awaitable.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::driver {
namespace {

using models::SandboxType;
using test::ScopedEnv;

constexpr const char* kKey = "k-123";

// Holds a back end wired to a fake server within the test's io context. The order of the members
// matters: the server needs the context, and the address variable needs the running server. On the
// way out the environment is restored before the server stops.
class MsbFakeTest : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return test::run_awaitable(io, std::move(op));
  }

  Result<std::unique_ptr<VmHandle>> create(std::string id, SandboxType type) {
    CreateParams p;
    p.id = std::move(id);
    p.sandbox_type = type;
    return run(backend.create_sandbox(p));
  }

  boost::asio::io_context io;
  test::MsbServer server{io, test::MsbServer::fake(kKey)};
  ScopedEnv url{"MSB_SERVER_URL", server.url().c_str()};
  ScopedEnv key{"MSB_API_KEY", kKey};
  MsbBackend backend;
};

TEST(MsbDotenv, ApiKeyLine) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // Blanks around the name and the value are dropped, and so are the quotes. In a bare value " #"
  // starts a note, while inside quotes # is kept. The name must match in full, so MSB_API_KEYS
  // does not count, and the last of two settings wins.
  for (const auto& c : std::vector<Case>{{"MSB_API_KEY=abc\n", "abc"},
                                         {"  MSB_API_KEY = 'a b' \n", "a b"},
                                         {"MSB_API_KEY=abc # note", "abc"},
                                         {"MSB_API_KEY=\"a#b\"", "a#b"},
                                         {"#MSB_API_KEY=abc\nMSB_API_KEYS=x", std::nullopt},
                                         {"MSB_API_KEY=one\nMSB_API_KEY=two", "two"}}) {
    EXPECT_EQ(msb::api_key_from_dotenv(c.text), c.want) << c.text;
  }
}

TEST_F(MsbFakeTest, ShellTypeReachesNoServer) {
  auto shell = create("sb-sh", SandboxType::Shell);
  ASSERT_FALSE(shell);
  EXPECT_EQ(shell.error().message(), "Unsupported sandbox type: Shell sandboxes are not supported by MSB backend");
  // The type must be refused before any request goes out, not after a round trip.
  EXPECT_TRUE(server.calls().empty());
}

TEST_F(MsbFakeTest, FailingMetricsAreAbsentFigures) {
  auto failing = create("fail-metrics-1", SandboxType::Node);
  ASSERT_TRUE(failing);
  auto none = run((*failing)->get_metrics());
  // get_metrics has no way to return an error, so a failed request shows as missing figures and a
  // sandbox that is not running.
  EXPECT_FALSE(none.cpu_usage);
  EXPECT_FALSE(none.memory_usage);
  EXPECT_FALSE(none.running);
}

TEST_F(MsbFakeTest, RefusedStopIsAnError) {
  auto stuck = create("fail-stop-1", SandboxType::Node);
  ASSERT_TRUE(stuck);
  // The failed stop has to come through destroy; reporting success would lose track of a sandbox
  // that still runs.
  auto refused = run((*stuck)->destroy());
  ASSERT_FALSE(refused) << "the server sandbox still runs";
  EXPECT_EQ(refused.error().message(), "Internal error: Failed to stop Node sandbox: stop refused (code -32000)");
}

}  // namespace
}  // namespace kel_ctrl::driver
