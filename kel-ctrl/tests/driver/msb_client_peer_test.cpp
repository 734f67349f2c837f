// The microsandbox client against a server whose answers have wrong-typed members: every call
// answers a value or an error, never an exception.
#include "driver/msb_client.hpp"

#include <gtest/gtest.h>

#include "support/run_awaitable.hpp"
#include "support/scripted_app.hpp"

namespace kel_ctrl::driver::msb {
namespace {

TEST(MsbClientWrongTypes, AnswersErrorsOrFallbacksNeverThrows) {
  test::ScriptedApp server("rpc_wrong_types.py");
  ClientSettings settings;
  settings.server_url = "http://127.0.0.1:" + std::to_string(server.port());
  boost::asio::io_context io;
  Sandbox sb(Language::Python, "sb", settings);

  auto started = test::run_awaitable(io, sb.start());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "unknown error");
  auto stopped = test::run_awaitable(io, sb.stop());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "unknown error");

  auto ran = test::run_awaitable(io, sb.run("print(1)"));
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->status, "");
  EXPECT_EQ(ran->stdout, "");
  EXPECT_EQ(ran->stderr, "");
  EXPECT_FALSE(ran->has_error);

  // The listing's metrics: a name that is no string is no match, wrong-typed values are unknown.
  auto running = test::run_awaitable(io, sb.is_running());
  ASSERT_TRUE(running) << running.error();
  EXPECT_FALSE(*running);
  auto cpu = test::run_awaitable(io, sb.cpu());
  ASSERT_TRUE(cpu) << cpu.error();
  EXPECT_EQ(*cpu, std::nullopt);
  auto memory = test::run_awaitable(io, sb.memory());
  ASSERT_TRUE(memory) << memory.error();
  EXPECT_EQ(*memory, std::nullopt);
}

}  // namespace
}  // namespace kel_ctrl::driver::msb
