// TTL cleanup, trackers, the inactive listing and the listing.
#include <future>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "logging.hpp"
#include "proc/child.hpp"
#include "sandbox/manager_fixture.hpp"

namespace kel_ctrl::test {
namespace {

using namespace std::chrono_literals;
using models::SandboxStatus;

// Covers the manager's clean-up and its listings, with a clock the tests move by hand so that
// limits can be hit to the second. live() saves a record with a TTL and looks it up, which gives
// the sandbox a handle; cleanup_pass() then decides what is due, and captured logs, call counters
// and the record and lease lookups show what it did. Stopping an expired sandbox takes it out of
// memory but leaves its record on disk. The later tests cover paging, live status and the usage
// hooks.
class CleanupTest : public ManagerTest {
 protected:
  // A live sandbox with `ttl` seconds, rehydrated from a record on disk.
  void live(const std::string& id, std::uint64_t ttl) {
    auto p = stored(id, id);
    p.ttl_seconds = ttl;
    p.link_config = models::LinkConfig{.file_path = "index.html", .mount_path = "/site", .port = std::nullopt};
    ASSERT_TRUE(state().persistence.save_sandbox_metadata(p));
    ASSERT_TRUE(run(manager->get_sandbox(id)));
  }
};

TEST_F(CleanupTest, ExpiresTtlSandboxesKeepsProxiedAndStoredFields) {
  live("sb-00000001", 1);
  live("sb-00000002", 1);  // has a proxy: never stopped by TTL
  live("sb-00000003", 0);  // no expiry
  ASSERT_TRUE(run(state().proxy_index.add_proxy("web", persistence::ProxyEntry{.sandbox_id = "sb-00000002", .port = 80})));
  pid_t own = tunnel("sb-00000001-22");
  pid_t own_web = tunnel("sb-00000001-8080");
  // Shares the first id as a prefix but belongs to another sandbox: only the dash in sb-00000001-
  // keeps its tunnel from being matched.
  pid_t other = tunnel("sb-000000010-22");

  logging::LogCapture logs;
  run(manager->cleanup_pass());
  EXPECT_FALSE(logs.contains("Found"));  // nothing expired yet
  EXPECT_EQ(calls->stops, 0);

  clock.advance(1s);  // at the expiry instant exactly
  run(manager->cleanup_pass());
  EXPECT_EQ(calls->stops, 1);
  EXPECT_EQ(calls->released, 1);
  EXPECT_FALSE(run(manager->record("sb-00000001")));
  EXPECT_FALSE(run(manager->lease_shared("sb-00000001")));
  EXPECT_TRUE(run(manager->lease_shared("sb-00000002")));
  EXPECT_TRUE(run(manager->lease_shared("sb-00000003")));
  EXPECT_EQ(logs.count(spdlog::level::warn, "because it has 1 active proxy endpoint(s) [\"web\"]"), 1u);
  EXPECT_EQ(logs.count(spdlog::level::info, "Killed SSH tunnel for expired sandbox: sb-00000001-"), 2u);
  EXPECT_TRUE(logs.contains("Expired sandbox stopped (preserved on disk): sb-00000001"));
  EXPECT_FALSE(logs.contains("no VM handle found"));

  // Signal 0 only asks whether the pid exists. It does as long as a killed child is not reaped, so
  // -1 means the tunnel was both killed and waited for.
  EXPECT_EQ(::kill(own, 0), -1);
  EXPECT_EQ(::kill(own_web, 0), -1);
  EXPECT_EQ(::kill(other, 0), 0);
  EXPECT_EQ(state().ssh_tunnels.map.size(), 1u);

  auto rewritten = state().persistence.load_sandbox_metadata("sb-00000001");
  ASSERT_TRUE(rewritten);
  // live() put the link configuration in the stored record; the stop must not lose it.
  ASSERT_TRUE(rewritten->link_config);
  EXPECT_EQ(rewritten->link_config->file_path, "index.html");

  // On disk still: the next lookup brings it back with a fresh TTL.
  auto back = run(manager->get_sandbox("sb-00000001"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, SandboxStatus::Running);
}

TEST_F(CleanupTest, ExpiredRecordWithoutHandleStillLeavesMemory) {
  // Created on the test clock, since the TTL of 1 s is measured against it: 2 s later the record
  // is due.
  auto meta = models::SandboxMeta::create("sb-00000004", "n", "n", models::SandboxType::Shell, "alpine", {}, 1,
                                          std::nullopt, driver::BackendType::Msb, std::nullopt, std::nullopt,
                                          models::Clocks{*clock.now, std::chrono::system_clock::now()});
  run(manager->store_record(meta));
  clock.advance(2s);
  logging::LogCapture logs;
  run(manager->cleanup_pass());
  EXPECT_TRUE(logs.contains("Cleanup: no VM handle found for expired sandbox sb-00000004"));
  EXPECT_TRUE(logs.contains("Usage publisher disabled — dropping sandbox.usage.stopped event"));
  EXPECT_FALSE(run(manager->record("sb-00000004")));
  EXPECT_TRUE(state().persistence.load_sandbox_metadata("sb-00000004"));
}

// The pass looks for due sandboxes first and takes the mutex afterwards, so a start can renew the
// expiry in between. Without the second check the pass would stop a sandbox that has just been
// started.
TEST_F(CleanupTest, ExpiryIsCheckedAgainUnderTheLifecycleMutex) {
  live("sb-00000005", 1);
  clock.advance(1s);
  // A start holds the mutex when the pass finds the sandbox due, and renews its expiry.
  bool held = false, release = false;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    auto guard = co_await manager->lock_lifecycle("sb-00000005");
    held = true;
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    // Waiting on a timer hands the io_context back between checks; a plain loop would keep the
    // pass from ever running.
    while (!release) {
      t.expires_after(5ms);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
  }, boost::asio::detached);
  ASSERT_TRUE(run_until(io, [&] { return held; }));
  logging::LogCapture logs;
  auto pass = boost::asio::co_spawn(io, manager->cleanup_pass(), boost::asio::use_future);
  // This message comes before the pass gets the mutex, so from here on it has already judged the
  // sandbox due.
  ASSERT_TRUE(run_until(io, [&] { return logs.contains("Evaluating expired sandbox for TTL cleanup: sb-00000005"); }));
  // Goes through while the mutex is held, so it must not wait for that mutex itself.
  run(manager->renew_expiry("sb-00000005", false));
  release = true;
  ASSERT_TRUE(run_until(io, [&] { return pass.wait_for(0s) == std::future_status::ready; }));
  EXPECT_EQ(calls->stops, 0);
  EXPECT_TRUE(logs.contains("Cleanup: sandbox sb-00000005 is no longer due for TTL stop"));
  EXPECT_TRUE(run(manager->record("sb-00000005")));
  EXPECT_TRUE(run(manager->lease_shared("sb-00000005")));
}

// Restart entries go at an age of 600 s and provision entries at 1800 s, each counted from when it
// began.
TEST_F(CleanupTest, TrackersAgeOutAtTheirLimits) {
  ASSERT_TRUE(run(manager->try_begin_restart("r-old")));
  ASSERT_TRUE(run(manager->try_begin_provision("p-old")));
  EXPECT_FALSE(run(manager->try_begin_restart("r-old")));
  clock.advance(599s);
  ASSERT_TRUE(run(manager->try_begin_restart("r-new")));
  run(manager->set_provision_phase("p-old", sandbox::RestartPhase::failed("boom")));  // keeps its instant
  EXPECT_FALSE(run(manager->try_begin_provision("p-old")));

  run(manager->cleanup_pass());
  EXPECT_TRUE(run(manager->get_restart_state("r-old")));
  clock.advance(1s);  // r-old at 600 s
  logging::LogCapture logs;
  run(manager->cleanup_pass());
  EXPECT_FALSE(run(manager->get_restart_state("r-old")));
  EXPECT_TRUE(run(manager->get_restart_state("r-new")));
  EXPECT_TRUE(logs.contains("Cleaned up 1 stale restart tracker entries"));
  EXPECT_FALSE(logs.contains("provision tracker"));
  clock.advance(1200s);  // p-old at 1800 s
  // p-old began at 0, so it is 1800 s old. Had the failed phase at 599 s restarted its age, it
  // would be 1201 s old and stay.
  run(manager->cleanup_pass());
  EXPECT_FALSE(run(manager->get_provision_state("p-old")));

  run(manager->clear_restart_state("r-new"));
  EXPECT_TRUE(run(manager->try_begin_restart("r-new")));
}

TEST_F(ManagerTest, InactiveListingPages) {
  for (auto id : {"a", "b", "c", "d", "e"}) stored(id, id == std::string("e") ? "odd" : "app");
  struct Case {
    std::optional<std::string> cursor;
    std::size_t count;
    std::optional<std::string> slug;
    std::vector<std::string> ids;
    std::optional<std::string> next;
  };
  auto page = [&](const Case& c) {
    auto got = run(manager->list_inactive_sandboxes(c.cursor, c.count, c.slug));
    EXPECT_TRUE(got);
    std::vector<std::string> ids;
    for (const auto& info : got->sandboxes) {
      ids.push_back(info.id);
      EXPECT_EQ(info.status, SandboxStatus::Stopped);
    }
    EXPECT_EQ(ids, c.ids) << c.cursor.value_or("-");
    EXPECT_EQ(got->next_cursor, c.next) << c.cursor.value_or("-");
  };
  // A cursor is the last id already seen: after b come c and d. The next cursor is the last id of
  // the page, and is absent once nothing follows, as after e. An unknown cursor such as zz starts
  // again from the beginning, though it would sort after e, and a count of 0 gives neither ids nor
  // a cursor.
  for (const auto& c : std::vector<Case>{{std::nullopt, 2, std::nullopt, {"a", "b"}, "b"},
                                         {"b", 2, std::nullopt, {"c", "d"}, "d"},
                                         {"d", 2, std::nullopt, {"e"}, std::nullopt},
                                         {"zz", 1, std::nullopt, {"a"}, "a"},
                                         {std::nullopt, 0, std::nullopt, {}, std::nullopt},
                                         {std::nullopt, 10, "odd", {"e"}, std::nullopt},
                                         {std::nullopt, 10, "none", {}, std::nullopt}}) {
    page(c);
  }
  ASSERT_TRUE(run(manager->get_sandbox("a")));
  ASSERT_TRUE(run(manager->get_sandbox("b")));
  page({std::nullopt, 2, std::nullopt, {"c", "d"}, "d"});
  page({"d", 2, std::nullopt, {"e"}, std::nullopt});

  // Three bytes are no readable record. With a and b live, c is the first inactive id, so a page
  // of 1 covers only it; the next cursor must still be c or paging would stop there.
  std::filesystem::resize_file(state().persistence.sandboxes_dir() / "c" / "sandbox.yaml", 3);
  logging::LogCapture logs;
  page({std::nullopt, 1, std::nullopt, {}, "c"});  // the broken record still takes its place
  EXPECT_TRUE(logs.contains("Failed to load metadata for c"));
}

TEST_F(ManagerTest, ListingShowsMemoryWithLiveStatus) {
  stored("sb-00000005");
  ASSERT_TRUE(run(manager->get_sandbox("sb-00000005")));
  // This one is stored without a handle, hence Stopped below, while the other got one through
  // get_sandbox.
  run(manager->store_record(models::SandboxMeta::create("sb-00000006", "n", "n", models::SandboxType::Shell, "alpine",
                                                         {}, 0, std::nullopt, driver::BackendType::Msb, std::nullopt,
                                                         std::nullopt)));
  auto listed = run(manager->list());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, "sb-00000005");
  EXPECT_EQ(listed[0].status, SandboxStatus::Running);
  EXPECT_EQ(listed[1].status, SandboxStatus::Stopped);
  // The one build is from get_sandbox; listing must not build a handle for the second.
  EXPECT_EQ(calls->creates, 1);
}

TEST_F(ManagerTest, ReconcileHostsLogsFailedLookups) {
  logging::LogCapture logs;
  run(manager->reconcile_firecracker_sibling_hosts({"nope"}));
  EXPECT_TRUE(logs.contains("Could not restore sandbox nope before sibling /etc/hosts sync: Sandbox not found: nope"));
}

TEST_F(ManagerTest, UsageHooksNeedARecordToStart) {
  logging::LogCapture logs;
  run(manager->record_sandbox_started("sb-none", "acct", "user", models::SizeClass::Small));
  run(manager->publish_usage_started_from_meta("sb-none"));
  run(manager->publish_usage_stopped("sb-none", "stop"));
  // Neither start hook has a record to work from, so both stay silent; the stop hook still
  // produces its event, seen as one warning.
  EXPECT_EQ(logs.count(spdlog::level::warn, "sandbox.usage.started"), 0u);
  EXPECT_EQ(logs.count(spdlog::level::warn, "sandbox.usage.stopped"), 1u);

  auto meta = models::SandboxMeta::create("sb-00000007", "n", "n", models::SandboxType::Shell, "alpine", {}, 0,
                                          std::nullopt, driver::BackendType::Msb, std::nullopt, std::nullopt);
  meta.account_id = "old";
  run(manager->store_record(meta));
  // A missing account is written as such: it clears the old one rather than leaving it.
  run(manager->record_sandbox_started("sb-00000007", std::nullopt, "user", models::SizeClass::Small));
  auto after = run(manager->record("sb-00000007"));
  EXPECT_FALSE(after->account_id);
  EXPECT_EQ(after->size_class, models::SizeClass::Small);
  auto usage = sandbox::usage_record_from_meta(*after);
  // The size class alone does not fill in processors or memory, which stay 0.
  EXPECT_EQ(usage.cpus, 0u);
  EXPECT_EQ(usage.memory_bytes, 0u);
  EXPECT_EQ(usage.size_class, "small");
}

}  // namespace
}  // namespace kel_ctrl::test
