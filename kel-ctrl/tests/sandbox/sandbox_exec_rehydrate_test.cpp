// A record left by one manager comes back live in a fresh manager over the same data directory,
// through the real sandbox_exec back end; and a whole create-to-delete life on it.
#include <cstdlib>
#include <filesystem>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "sandbox/make_manager.hpp"
#include "sandbox/manager.hpp"
#include "support/run_awaitable.hpp"
#include "support/scoped_env.hpp"
#include "support/prerequisite.hpp"

namespace kel_ctrl::test {
namespace {

// A scratch data directory with only the sandbox_exec back end, its helper on the search path.
class SandboxExecRehydration : public ::testing::Test {
 protected:
  SandboxExecEnv env;
  TempDir& dir = env.dir;
  ScopedEnv usage{"USAGE_NATS_URL", ""};
  boost::asio::io_context io;

  void SetUp() override {
    auto registry = driver::BackendRegistry::create();
    ASSERT_TRUE(registry);
    if (!registry->is_available(driver::BackendType::SandboxExec)) SKIP_MISSING() << "sandbox_exec back end not built";
  }
};

// The first manager only writes a record and is destroyed at the end of the inner block. The
// second therefore shares no memory with it and has nothing but the data directory to work from.
TEST_F(SandboxExecRehydration, FreshManagerFindsStoredSandboxRunning) {
  {
    auto first = make_manager(io, false);
    ASSERT_TRUE(first);
    // The record is made by hand instead of through create, so no instance was started for it. The
    // Running status and the working command below must both come from the fresh manager.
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

  // The closure lives until the end of the full expression, which covers the whole run of the
  // coroutine. Keeping the awaitable for later instead would leave it using captures of a
  // destroyed lambda.
  auto out = run_awaitable(io, [&]() -> boost::asio::awaitable<Result<models::ExecuteCommandResponse>> {
    // The lease is a local of the coroutine, so it is held across the awaited execute and the
    // handle taken from it stays leased until the command is done.
    auto lease = co_await fresh->lease_shared("sb-5e5e5e5e");
    // A refused lease becomes an error Result, so the assertion after the call reports it and no
    // empty lease is dereferenced.
    if (!lease) co_return std::unexpected(AppError::sandbox_not_found("sb-5e5e5e5e"));
    co_return co_await lease->handle().execute("echo rehydrated");
  }());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_NE(out->stdout.find("rehydrated"), std::string::npos);
}

// A whole life: create, run a command, stop, delete.
TEST_F(SandboxExecRehydration, CreateExecuteStopDeleteLeavesNothing) {
  auto manager = make_manager(io, false);
  ASSERT_TRUE(manager);
  sandbox::CreateArgs args;
  args.id = "sb-11fe11fe";
  args.name = "Life";
  args.image = "alpine";
  args.sandbox_type = models::SandboxType::Shell;
  args.backend_type = driver::BackendType::SandboxExec;
  auto made = run_awaitable(io, manager->create_with_id(args));
  ASSERT_TRUE(made) << made.error().message();

  auto out = run_awaitable(io, manager->execute("sb-11fe11fe", "echo a; echo b >&2; exit 4"));
  ASSERT_TRUE(out) << out.error().message();
  // The exit code comes from the command and not from the call, and stderr is printed on a
  // mismatch to show why the shell ended differently.
  EXPECT_EQ(out->exit_code, 4) << out->stderr;
  EXPECT_NE(out->stdout.find('a'), std::string::npos);
  EXPECT_NE(out->stderr.find('b'), std::string::npos);

  ASSERT_TRUE(run_awaitable(io, manager->stop("sb-11fe11fe")));
  // Stop and delete differ here: a stopped sandbox keeps its record on disk, while delete removes
  // its whole directory.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "sandboxes" / "sb-11fe11fe" / "sandbox.yaml"));
  ASSERT_TRUE(run_awaitable(io, manager->delete_sandbox("sb-11fe11fe")));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "sandboxes" / "sb-11fe11fe"));
  // The directory alone would not prove the deletion, so this also checks that the manager no
  // longer hands out a lease for the id.
  EXPECT_FALSE(run_awaitable(io, manager->lease_shared("sb-11fe11fe")).has_value());
}

}  // namespace
}  // namespace kel_ctrl::test
