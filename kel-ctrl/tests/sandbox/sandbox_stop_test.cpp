// Stopping and deleting sandboxes: a stop keeps the stored record, a delete removes it; refusals
// change nothing.
#include <filesystem>
#include <unistd.h>

#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sandbox/manager_fixture.hpp"
#include "sandbox/owner_record.hpp"

namespace kel_ctrl::test {
namespace {

class StopTest : public ManagerTest {
 protected:
  std::string create_running(std::string id) {
    create_live(id);
    EXPECT_TRUE(run(manager->execute(id, "hello")));
    return id;
  }
  bool in_memory(const std::string& id) {
    return run(manager->record(id)).has_value() || state().logs.map.contains(id) ||
           run(manager->lease_shared(id)).has_value();
  }
};

// Stop, kill, delete and restart end a command that would run on instead of waiting for it:
// the operation answers, and so does the command, with what its end gave it.
TEST_F(StopTest, LifecycleOperationsEndARunningCommandInsteadOfWaiting) {
  struct Case {
    std::string_view name;
    std::function<boost::asio::awaitable<void>(sandbox::SandboxManager&, std::string)> op;
  };
  const Case cases[] = {
      {"stop", [](sandbox::SandboxManager& m, std::string id) -> boost::asio::awaitable<void> {
         auto r = co_await m.stop(id);
         EXPECT_TRUE(r);
       }},
      {"kill", [](sandbox::SandboxManager& m, std::string id) -> boost::asio::awaitable<void> {
         co_await m.force_stop_sandbox(id);
       }},
      {"delete", [](sandbox::SandboxManager& m, std::string id) -> boost::asio::awaitable<void> {
         auto r = co_await m.delete_sandbox(id);
         EXPECT_TRUE(r);
       }},
      {"restart", [](sandbox::SandboxManager& m, std::string id) -> boost::asio::awaitable<void> {
         auto r = co_await m.restart_sandbox(id);
         EXPECT_TRUE(r);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = create_running(fmt::format("sb-1000000{}", ++n));
    std::optional<Result<models::ExecuteCommandResponse>> command;
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { command = co_await manager->execute(id, "long"); },
                          boost::asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return calls->long_running.load(); }));
    bool answered = false;
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
      co_await c.op(*manager, id);
      answered = true;
    }, boost::asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return answered && command.has_value(); }, std::chrono::seconds(10)))
        << "operation answered: " << answered << ", command answered: " << command.has_value();
    ASSERT_TRUE(*command);
    EXPECT_EQ((*command)->exit_code, 137);
    // The ended command's output never reaches the log of what comes after it.
    EXPECT_TRUE(run(manager->get_logs(id)).empty());
  }
  EXPECT_FALSE(calls->release_long);
}

// What a kill or restart resolves its id with: memory, then disk, and nothing is rebuilt (a
// stopped sandbox must not be started on the way to its kill).
TEST_F(StopTest, ResolvingAnIdBringsNothingBack) {
  stored("sb-20000001", "web");
  EXPECT_EQ(run(manager->resolve_id("web")), "sb-20000001");
  EXPECT_EQ(run(manager->resolve_id("sb-20000001")), "sb-20000001");
  EXPECT_EQ(run(manager->resolve_id("nothing")), "nothing");
  EXPECT_EQ(calls->creates, 0);
  EXPECT_FALSE(run(manager->record("sb-20000001")));
  run(manager->force_stop_sandbox("sb-20000001"));
  EXPECT_EQ(calls->creates, 0);
}

TEST_F(StopTest, BothStopsForgetTheSandboxAndKeepItsFile) {
  for (bool force : {false, true}) {
    auto id = create_running(force ? "sb-force" : "sb-grace");
    int stops = calls->stops;
    if (force) {
      run(manager->force_stop_sandbox(id));
    } else {
      auto stopped = run(manager->stop(id));
      ASSERT_TRUE(stopped) << stopped.error().message();
    }
    EXPECT_EQ(calls->stops, stops + 1) << id;
    EXPECT_FALSE(in_memory(id)) << id;
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "sandboxes" / id / "sandbox.yaml")) << id;
  }
  EXPECT_EQ(calls->released, 2);
}

TEST_F(StopTest, StopWithoutSandboxIsNotFoundAndForceStopSucceeds) {
  auto stopped = run(manager->stop("sb-none"));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), AppError::Kind::SandboxNotFound);
  run(manager->force_stop_sandbox("sb-none"));
  EXPECT_EQ(calls->stops, 0);
}

TEST_F(StopTest, RefusedStopOfAnotherProcesssVmKeepsIt) {
  stored("sb-owned", "owned", driver::BackendType::AppleVirt);
  sandbox::OwnerRecord owner{.sandbox_id = "sb-owned", .owner_pid = static_cast<std::uint32_t>(::getppid())};
  ASSERT_TRUE(sandbox::write_owner_json(state().persistence.sandboxes_dir(), owner));
  ASSERT_TRUE(run(manager->get_sandbox("sb-owned")));
  ASSERT_TRUE(run(manager->lease_shared("sb-owned")).has_value());

  auto stopped = run(manager->stop("sb-owned"));
  EXPECT_FALSE(stopped);
  EXPECT_TRUE(run(manager->lease_shared("sb-owned")).has_value());
  EXPECT_TRUE(run(manager->record("sb-owned")).has_value());
}

TEST_F(StopTest, DeleteRemovesInstanceMemoryAndFolder) {
  auto id = create_running("sb-gone");
  auto deleted = run(manager->delete_sandbox(id));
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(calls->released, 1);
  EXPECT_FALSE(in_memory(id));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "sandboxes" / id));
  EXPECT_FALSE(run(manager->get_sandbox(id)));

  // Names of no sandbox, or of no single folder, succeed and touch nothing.
  auto before = std::distance(std::filesystem::directory_iterator(dir.path()), {});
  for (std::string other : {"sb-none", "..", ".", "a/b"}) {
    EXPECT_TRUE(run(manager->delete_sandbox(other))) << other;
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path()));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), before);
}

}  // namespace
}  // namespace kel_ctrl::test
