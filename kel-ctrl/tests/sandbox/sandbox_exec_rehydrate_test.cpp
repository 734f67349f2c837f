// A record left by one manager comes back live in a fresh manager over the same data directory,
// through the real sandbox_exec back end.
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "sandbox/make_manager.hpp"
#include "sandbox/manager.hpp"
#include "support/run_awaitable.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::test {
namespace {

TEST(SandboxExecRehydration, FreshManagerFindsStoredSandboxRunning) {
  TempDir dir;
  ScopedEnv data("KEL_DATA_DIR", dir.path().c_str());
  ScopedEnv usage("USAGE_NATS_URL", "");
  ScopedEnv backends("KEL_BACKENDS", "sandbox_exec");
  auto registry = driver::BackendRegistry::create();
  ASSERT_TRUE(registry);
  if (!registry->is_available(driver::BackendType::SandboxExec)) GTEST_SKIP() << "sandbox_exec back end not built";

  boost::asio::io_context io;
  {
    auto first = make_manager(io, false);
    ASSERT_TRUE(first);
    auto meta = models::SandboxMeta::create("sb-5e5e5e5e", "Exec", "exec", models::SandboxType::Shell, "alpine", {},
                                            3600, std::nullopt, driver::BackendType::SandboxExec, std::nullopt,
                                            std::nullopt);
    ASSERT_TRUE(first->state().persistence.save_sandbox_metadata(meta.to_persisted(std::nullopt, std::nullopt)));
  }
  auto fresh = make_manager(io, false);
  ASSERT_TRUE(fresh);
  auto found = run_awaitable(io, fresh->get_sandbox("sb-5e5e5e5e"));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->status, models::SandboxStatus::Running);

  auto out = run_awaitable(io, [&]() -> boost::asio::awaitable<Result<models::ExecuteCommandResponse>> {
    auto lease = co_await fresh->lease_shared("sb-5e5e5e5e");
    if (!lease) co_return std::unexpected(AppError::sandbox_not_found("sb-5e5e5e5e"));
    co_return co_await lease->handle().execute("echo rehydrated");
  }());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_NE(out->stdout.find("rehydrated"), std::string::npos);
}

}  // namespace
}  // namespace kel_ctrl::test
