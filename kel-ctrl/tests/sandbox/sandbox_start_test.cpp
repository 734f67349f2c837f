// Start, ensure-running and restart through the manager, on the counting back end.
#include <filesystem>

#include <gtest/gtest.h>

#include "logging.hpp"
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sandbox/manager_fixture.hpp"
#include "sandbox/update_settings.hpp"

namespace kel_ctrl::test {
namespace {

// Runs start, ensure-running and restart through the manager and compares the answer, the log
// lines and the back end's counters. A typical test stores a record or makes a live sandbox,
// disturbs it (stops its handle, moves the clock, sets a flag), runs one operation and looks at
// what changed. A start hands the composed command to the back end in the create parameters, while
// a restart leaves that field empty and launches a script. The last test takes the lifecycle mutex
// itself to fix the order between a delete and three waiting operations.
class StartTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    state().hook_probe_wait = std::chrono::milliseconds(1);
  }

  // The live handle stops behind the manager's back (a crashed guest).
  void stop_behind_the_back(const std::string& id) {
    // The closure is a temporary that lives to the end of this statement; that is long enough
    // because run returns only when the coroutine is done. The manager still holds the handle
    // afterwards, now no longer running.
    run([&]() -> boost::asio::awaitable<void> {
      auto lease = co_await manager->lease_shared(id);
      if (lease) (void)co_await lease->handle().stop();
    }());
  }
};

TEST_F(StartTest, StoredSandboxStartsByIdOrSlugThenTakesTheFastPath) {
  for (std::string arg : {"sb-d15c0001", "stored-app"}) {
    // Each pass has its own id, so the second one, which starts by slug, also begins with a
    // sandbox that is not live yet.
    auto p = stored(std::string("sb-d15c") + (arg == "stored-app" ? "0002" : "0001"), "stored-app");
    auto mount_dir = dir.path() / ("m" + p.id);
    std::filesystem::create_directories(mount_dir);
    p.mounts = {{.host_path = mount_dir.string(), .sandbox_path = "/work", .read_only = false}};
    p.start_command = "python app.py";
    p.env_vars = {{"MODE", "dev"}};
    // The fields above were set on the local copy, so without this save the start would not see
    // them.
    ASSERT_TRUE(state().persistence.save_sandbox_metadata(p));
    // The counters run on across both passes, so the checks compare with the value taken here.
    int creates = calls->creates;

    logging::LogCapture logs;
    auto info = run(manager->start_sandbox(arg));
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->id, p.id) << "the answer carries the real id, not the slug";
    EXPECT_EQ(info->status, models::SandboxStatus::Running);
    EXPECT_EQ(calls->creates, creates + 1);
    EXPECT_TRUE(logs.contains("Using fast restart path for sandbox: " + p.id));
    EXPECT_TRUE(logs.contains("Ensuring 9p mounts are active for sandbox " + p.id + " (1 mounts)"));
    // The directory is the sandbox_path of the mount, and the whole cd-and-run text is one quoted
    // word for sh.
    EXPECT_EQ(calls->last_params.start_command, "env MODE='dev' sh -c 'cd /work && python app.py'");
    EXPECT_TRUE(run(manager->record(p.id)));

    // Running already: answered as it is, nothing built.
    logging::LogCapture again;
    ASSERT_TRUE(run(manager->start_sandbox(p.id)));
    EXPECT_EQ(calls->creates, creates + 1);
    EXPECT_FALSE(again.contains("Sandbox started successfully"));
  }
}

TEST_F(StartTest, ArgumentsThatNameNothingAreNotFound) {
  stored("sb-e0000001", "x");
  // Empty and path-like arguments get the same not-found answer as an unknown id, and the error
  // text is the argument unchanged.
  for (std::string arg : {"sb-none", "../sb-e0000001", "", ".", "..", "a/b"}) {
    auto info = run(manager->start_sandbox(arg));
    ASSERT_FALSE(info) << arg;
    EXPECT_EQ(info.error().kind(), AppError::Kind::SandboxNotFound) << arg;
    EXPECT_EQ(info.error().text(), arg);
    auto restarted = run(manager->restart_sandbox(arg));
    ASSERT_FALSE(restarted) << arg;
    EXPECT_EQ(restarted.error().kind(), AppError::Kind::SandboxNotFound) << arg;
  }
  EXPECT_EQ(calls->creates, 0);
}

TEST_F(StartTest, StaleHandleIsReplacedAndExpiryRenewed) {
  auto id = create_live("sb-57a1e001");
  stop_behind_the_back(id);
  {
    // The block ends the write lock before the manager runs again; an operation needing the lock
    // would otherwise wait for good.
    auto g = run(state().sandboxes.lock.write());
    // Set so that the check for a cleared flag below has something to detect.
    state().sandboxes.map[id].has_checkpoint = true;
  }
  // Time has to move, or a renewed expiry would look like the old one: kept, it would now be 3100
  // seconds away instead of 3600.
  clock.advance(std::chrono::seconds(500));
  // Read after the handle was stopped behind the manager's back, so that stop is not counted
  // against the start.
  int stops = calls->stops, released = calls->released;

  logging::LogCapture logs;
  auto info = run(manager->start_sandbox(id));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(logs.contains("Sandbox " + id + " has a stale handle (not running), recreating"));
  EXPECT_EQ(info->status, models::SandboxStatus::Running);
  EXPECT_EQ(calls->creates, 2);
  EXPECT_EQ(calls->stops, stops) << "the stale handle is dropped, not stopped";
  EXPECT_EQ(calls->released, released + 1);
  auto rec = run(manager->record(id));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->created_instant, *clock.now);
  EXPECT_EQ(rec->expires_at, *clock.now + std::chrono::seconds(3600));
  EXPECT_FALSE(rec->has_checkpoint);
  EXPECT_FALSE(logs.contains("Ensuring 9p mounts")) << "no mounts, no recovery";
}

TEST_F(StartTest, EnsureRunningStartsOnlyWhatIsNotRunning) {
  auto id = create_live("sb-e0500001");
  auto running = run(manager->ensure_running(id));
  ASSERT_TRUE(running);
  // The value tells whether the sandbox was running already; false, as further down, means it had
  // to be started and is still a success.
  EXPECT_TRUE(*running);
  EXPECT_EQ(calls->creates, 1);

  stop_behind_the_back(id);
  logging::LogCapture logs;
  auto started = run(manager->ensure_running(id));
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_FALSE(*started);
  EXPECT_TRUE(logs.contains("Auto-starting stopped sandbox: " + id));
  EXPECT_EQ(calls->creates, 2);

  auto missing = run(manager->ensure_running("sb-nothere"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), AppError::Kind::SandboxNotFound);
}

TEST_F(StartTest, RestartOfStoredSandboxRelaunchesItsStartCommand) {
  auto p = stored("sb-4e57a401", "restart-me");
  p.start_command = "python app.py";
  // A lifetime of 0 means no expiry: the record checked below expires kNoExpiryTtl from now, not
  // at once.
  p.ttl_seconds = 0;
  ASSERT_TRUE(state().persistence.save_sandbox_metadata(p));
  // Compared after the restart to show that the stored file was not rewritten.
  auto before = std::filesystem::last_write_time(dir.path() / "sandboxes" / p.id / "sandbox.yaml");

  logging::LogCapture logs;
  auto info = run(manager->restart_sandbox("restart-me"));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->id, p.id);
  EXPECT_EQ(info->status, models::SandboxStatus::Running);
  EXPECT_TRUE(logs.contains("Loading sandbox metadata from filesystem for restart: " + p.id));
  EXPECT_TRUE(logs.contains("Starting sandbox " + p.id + " (backend Msb)"));
  EXPECT_TRUE(logs.contains("Executing start_command after restart for sandbox " + p.id + ": python app.py"));
  // The counting handle echoes the launch command as its output.
  EXPECT_TRUE(logs.contains("start_command launched after restart for sandbox " + p.id +
                            " (exit_code=0): setsid sudo -iu tovu /tmp/tovu-start.sh"));
  EXPECT_EQ(calls->last_params.start_command, std::nullopt) << "guests get the command through the script";
  auto rec = run(manager->record(p.id));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->expires_at, *clock.now + models::kNoExpiryTtl);
  EXPECT_EQ(std::filesystem::last_write_time(dir.path() / "sandboxes" / p.id / "sandbox.yaml"), before);
  // One stopped and one started event are reported even though the sandbox was not live before the
  // restart.
  EXPECT_EQ(logs.count(spdlog::level::warn, "dropping sandbox.usage.stopped"), 1u);
  EXPECT_EQ(logs.count(spdlog::level::warn, "dropping sandbox.usage.started"), 1u);
}

TEST_F(StartTest, RestartOfLiveSandboxStopsItAndEmptiesItsLog) {
  auto id = create_live("sb-4e57a402");
  // Gives the sandbox a log entry, so that the missing log after the restart means something.
  ASSERT_TRUE(run(manager->execute(id, "hello")));
  {
    auto g = run(state().sandboxes.lock.write());
    state().sandboxes.map[id].has_checkpoint = true;
  }
  auto info = run(manager->restart_sandbox(id));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(calls->stops, 1) << "the old handle is stopped";
  EXPECT_EQ(calls->creates, 2);
  EXPECT_FALSE(state().logs.map.contains(id));
  auto rec = run(manager->record(id));
  ASSERT_TRUE(rec);
  // Unlike here, a start that replaces a stale handle clears the flag.
  EXPECT_TRUE(rec->has_checkpoint) << "a restart keeps the checkpoint flag";

  // A failed start leaves the sandbox stopped with its record.
  calls->fail_start = true;
  auto failed = run(manager->restart_sandbox(id));
  ASSERT_FALSE(failed);
  // The old handle was already stopped when the start failed, so there is nothing to lease, but
  // the record stays.
  EXPECT_FALSE(run(manager->lease_shared(id)).has_value());
  EXPECT_TRUE(run(manager->record(id)));
}

}  // namespace
}  // namespace kel_ctrl::test

namespace kel_ctrl::test {
namespace {

// Each of these reads the record, then waits for the sandbox's lifecycle mutex; a delete that
// held the mutex meanwhile must win: nothing comes back in memory or on disk.
TEST_F(StartTest, OperationsWaitingBehindADeleteDoNotBringTheSandboxBack) {
  const std::string id = "sb-de1e7e01";
  stored(id);
  // An empty optional means the operation has not answered yet; the Result inside tells how it
  // ended.
  std::optional<Result<models::SandboxInfo>> started, looked, updated;
  // The three closures are named locals because their coroutines reach the captures through the
  // closure object, which must outlive the detached runs.
  auto start = [&]() -> boost::asio::awaitable<void> { started = co_await manager->start_sandbox(id); };
  auto look = [&]() -> boost::asio::awaitable<void> { looked = co_await manager->get_sandbox(id); };
  auto update = [&]() -> boost::asio::awaitable<void> {
    models::UpdateSandboxRequest rename;
    rename.name = "renamed";
    updated = co_await sandbox::update_sandbox(*manager, id, std::move(rename));
  };
  auto body = [&]() -> boost::asio::awaitable<void> {
    // Held in an optional so that it can be released in the middle of the body. It is taken before
    // the operations are spawned, so none of them can get the mutex first.
    std::optional<sandbox::LifecycleGuard> guard(co_await manager->lock_lifecycle(id));
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, start(), boost::asio::detached);
    boost::asio::co_spawn(ex, look(), boost::asio::detached);
    boost::asio::co_spawn(ex, update(), boost::asio::detached);
    // Let them read the record and reach the mutex.
    for (int i = 0; i < 200; ++i) co_await boost::asio::post(ex, boost::asio::use_awaitable);
    // What a delete does under the mutex.
    co_await manager->forget_in_memory(id);
    EXPECT_TRUE(state().persistence.delete_sandbox_directory(id));
    // Memory and folder must both be gone before this release, or a waiter could still find the
    // sandbox. The loop below then keeps the body alive until all three have answered.
    guard.reset();
    while (!started || !looked || !updated) co_await boost::asio::post(ex, boost::asio::use_awaitable);
  };
  run(body());
  // Dereferencing the optional gives the Result, so these three lines expect an error, not a
  // missing answer.
  EXPECT_FALSE(*started);
  EXPECT_FALSE(*looked);
  EXPECT_FALSE(*updated);
  EXPECT_EQ(calls->creates, 0);
  // A late save by the waiting update would have created the folder again.
  EXPECT_FALSE(std::filesystem::exists(state().persistence.sandboxes_dir() / id));
  EXPECT_FALSE(run(manager->get_sandbox(id)));
}

}  // namespace
}  // namespace kel_ctrl::test
