// Lookup, rehydration and owner records as the manager sees them.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "driver/apple_virt/owner_record.hpp"
#include "logging.hpp"
#include "sandbox/manager_fixture.hpp"
#include "sandbox/reattach_handle.hpp"

namespace kel_ctrl::test {
namespace {

using models::SandboxStatus;

// The execute coroutine keeps a shared lease on the handle while it waits inside the fake back
// end, so both lookups run with the handle in use. Taking the busy handle for a missing one would
// create a second back-end sandbox under the same id.
TEST_F(ManagerTest, LookupDuringLongExecuteSeesLiveSandboxAndBuildsNoSecond) {
  stored("sb-00000001");
  auto first = run(manager->get_sandbox("sb-00000001"));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->status, SandboxStatus::Running);
  EXPECT_EQ(calls->creates, 1);

  bool long_done = false;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    auto lease = co_await manager->lease_shared("sb-00000001");
    EXPECT_TRUE(lease);
    if (lease) (void)co_await lease->handle().execute("long");
    long_done = true;
  }, boost::asio::detached);
  // Waits until the fake is inside the long command; without this the lookups could finish before
  // the lease is taken and prove nothing.
  ASSERT_TRUE(run_until(io, [&] { return calls->long_running.load(); }));

  for (std::string arg : {"sb-00000001", "app"}) {
    auto during = run(manager->get_sandbox(arg));
    ASSERT_TRUE(during) << arg;
    EXPECT_EQ(during->id, "sb-00000001");
    EXPECT_EQ(during->status, SandboxStatus::Running) << arg;
  }
  EXPECT_EQ(calls->creates, 1);
  EXPECT_EQ(calls->released, 0);
  // The coroutine refers to this test's locals, so it has to end before the test returns.
  calls->release_long = true;
  ASSERT_TRUE(run_until(io, [&] { return long_done; }));
}

// All three coroutines are queued before io runs, so none of them finds the sandbox in memory at
// the outset. One rebuilds it and the others must share that result, which the single create
// shows.
TEST_F(ManagerTest, ConcurrentLookupsRehydrateOnce) {
  stored("sb-00000002");
  int answered = 0;
  for (int i = 0; i < 3; ++i) {
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
      auto got = co_await manager->get_sandbox("sb-00000002");
      EXPECT_TRUE(got && got->status == SandboxStatus::Running);
      ++answered;
    }, boost::asio::detached);
  }
  ASSERT_TRUE(run_until(io, [&] { return answered == 3; }));
  EXPECT_EQ(calls->creates, 1);
  EXPECT_EQ(state().lifecycle->size(), 0u);
}

TEST_F(ManagerTest, SlugLookupTakesNewestRecordThenGreaterId) {
  auto a = stored("sb-0000000a", "web");
  auto b = stored("sb-0000000b", "web");
  auto c = stored("sb-0000000c", "web");
  b.created_at = a.created_at = c.created_at;  // equal times: the greater id wins
  ASSERT_TRUE(state().persistence.save_sandbox_metadata(a));
  ASSERT_TRUE(state().persistence.save_sandbox_metadata(b));
  auto got = run(manager->get_sandbox("web"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->id, "sb-0000000c");

  // a has the smallest id, so it can win only by its time, 5 s later than c. That c was already
  // brought back by the first lookup gives it no preference.
  a.created_at = c.created_at + std::chrono::seconds(5);
  ASSERT_TRUE(state().persistence.save_sandbox_metadata(a));
  got = run(manager->get_sandbox("web"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, "sb-0000000a");
}

TEST_F(ManagerTest, ArgumentsThatNameNoSandbox) {
  stored("sb-00000003");
  // In memory only, never written: no handle, not on disk.
  run(manager->store_record(models::SandboxMeta::create("sb-memonly", "m", "m", models::SandboxType::Shell, "alpine",
                                                         {}, 0, std::nullopt, driver::BackendType::Msb, std::nullopt,
                                                         std::nullopt)));
  // Path-like arguments are refused even when they contain a real id, as "../sb-00000003" does,
  // and the message repeats the argument unchanged. sb-memonly shows that a record in memory with
  // neither handle nor file does not count as a sandbox.
  for (std::string arg : {"", ".", "..", "../sb-00000003", "a/b", "nope", "sb-memonly"}) {
    auto got = run(manager->get_sandbox(arg));
    ASSERT_FALSE(got) << arg;
    EXPECT_EQ(got.error().kind(), AppError::Kind::SandboxNotFound) << arg;
    EXPECT_EQ(got.error().message(), "Sandbox not found: " + arg);
  }
  EXPECT_EQ(calls->creates, 0);
}

// The cases fail at different points: a registered back end refuses the type, the back end is not
// registered at all, or the start fails after the create.
TEST_F(ManagerTest, RehydrationFailuresLeaveMapsEmpty) {
  struct Case {
    const char* id;
    models::SandboxType type;
    driver::BackendType kind;
    bool fail_start;
    std::string_view error;
  };
  for (auto c : std::array<Case, 3>{{
           {"sb-0000000d", models::SandboxType::Node, driver::BackendType::Msb, false,
            "Failed to create sandbox: Backend Msb does not support sandbox type Node"},
           {"sb-0000000e", models::SandboxType::Shell, driver::BackendType::Wasix, false,
            "Internal error: Backend Wasix not available on this platform"},
           {"sb-0000000f", models::SandboxType::Shell, driver::BackendType::Msb, true,
            "Failed to create sandbox: start refused"},
       }}) {
    auto p = stored(c.id, c.id, c.kind);
    p.sandbox_type = c.type;
    ASSERT_TRUE(state().persistence.save_sandbox_metadata(p));
    calls->fail_start = c.fail_start;
    auto got = run(manager->get_sandbox(c.id));
    ASSERT_FALSE(got) << c.id;
    EXPECT_EQ(got.error().message(), c.error);
    // A record or handle left over here would let a later lookup answer for a sandbox that never
    // started.
    EXPECT_FALSE(run(manager->record(c.id))) << c.id;
    EXPECT_FALSE(run(manager->lease_shared(c.id))) << c.id;
  }
  EXPECT_EQ(calls->creates, 1);  // only the failed start reached the back end
  // The failed start already had a handle, and it is released rather than leaked.
  EXPECT_EQ(calls->released, 1);
}

TEST_F(ManagerTest, RehydrationPassesTheStoredSettings) {
  auto p = stored("sb-00000010");
  p.resolved_image = "alpine:3.19";
  p.cpu_quota = models::CpuQuota{50000, 100000};
  p.mounts = {{dir.path().string(), "/workspace", false}};
  p.start_command = "npm start";
  p.port_specs = {"8080:80"};
  p.open_ports = {3000};
  ASSERT_TRUE(state().persistence.save_sandbox_metadata(p));
  ASSERT_TRUE(run(manager->get_sandbox("sb-00000010")));
  const auto& sent = calls->last_params;
  EXPECT_EQ(sent.image, "alpine:3.19");
  EXPECT_FALSE(sent.cpu_quota);
  // The stored command is "npm start" alone; the directory change is added when the parameters are
  // built.
  EXPECT_EQ(sent.start_command, "cd /workspace && npm start");
  EXPECT_EQ(sent.port_mappings, (std::vector<models::PortMapping>{{8080, 80}}));
}

TEST(PortMappingsForRecord, SpecsThenOpenPorts) {
  models::PersistedSandbox p;
  // The host port stands before the colon and the sandbox port after it. A host part that is
  // missing, empty, not a number or above 65535 becomes 0, so "abc:81" gives {0, 81} and
  // "70000:84" gives {0, 84}. A spec without a usable sandbox port is dropped: "90:", "0",
  // "85:70000" and "1:2:3" yield nothing. Port 9 is absent because open ports count only when
  // there are no specs.
  p.port_specs = {"8080:80", "abc:81", "82", ":83", "70000:84", "90:", "0", "85:70000", "1:2:3"};
  p.open_ports = {9};
  EXPECT_EQ(sandbox::port_mappings_for_record(p),
            (std::vector<models::PortMapping>{{8080, 80}, {0, 81}, {0, 82}, {0, 83}, {0, 84}}));
  p.port_specs.clear();
  p.open_ports = {3000, 5173};
  EXPECT_EQ(sandbox::port_mappings_for_record(p), (std::vector<models::PortMapping>{{0, 3000}, {0, 5173}}));
  p.open_ports.clear();
  EXPECT_TRUE(sandbox::port_mappings_for_record(p).empty());
}

// A child that has ended and been reaped: its pid names no process any more.
pid_t reaped_pid() {
  pid_t pid = ::fork();
  // _exit skips the exit handlers and stream buffers inherited from the test process, which exit
  // would run and flush a second time.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST_F(ManagerTest, AppleVmStatusFollowsItsOwnerRecord) {
  const auto& dir = state().persistence.sandboxes_dir();
  // A waiting child plays the owning process: it is alive and its pid is not the test's, so the VM
  // counts as run elsewhere.
  pid_t live = ::fork();
  if (live == 0) {
    ::pause();
    ::_exit(0);
  }
  stored("sb-000000a1", "vm1", driver::BackendType::AppleVirt);
  stored("sb-000000a2", "vm2", driver::BackendType::AppleVirt);
  driver::apple_virt::OwnerRecord owner{"sb-000000a1", static_cast<std::uint32_t>(live), "192.168.64.5", 22, 1, driver::apple_virt::OwnerKind::Embedded};
  ASSERT_TRUE(driver::apple_virt::write_owner_json(dir, owner));
  owner.sandbox_id = "sb-000000a2";
  owner.owner_pid = static_cast<std::uint32_t>(reaped_pid());
  ASSERT_TRUE(driver::apple_virt::write_owner_json(dir, owner));

  auto running = run(manager->get_sandbox("sb-000000a1"));
  ASSERT_TRUE(running);
  EXPECT_EQ(running->status, SandboxStatus::Running);
  EXPECT_FALSE(running->cpu_usage);
  auto lease = run(manager->lease_shared("sb-000000a1"));
  ASSERT_TRUE(lease);
  EXPECT_NE(driver::handle_as<sandbox::ReattachHandle>(lease->handle()), nullptr);
  lease.reset();

  auto stopped = run(manager->get_sandbox("sb-000000a2"));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, SandboxStatus::Stopped);
  EXPECT_FALSE(std::filesystem::exists(driver::apple_virt::owner_json_path(dir, "sb-000000a2")));
  EXPECT_TRUE(run(manager->record("sb-000000a2")));

  // The VM runs in another process: a lookup by id never claims its missing record.
  ASSERT_TRUE(driver::apple_virt::remove_owner_json(dir, "sb-000000a1"));
  logging::LogCapture logs;
  auto again = run(manager->get_sandbox("sb-000000a1"));
  ASSERT_TRUE(again);
  // With the file gone, the answer comes from the handle attached earlier, whose process still
  // lives.
  EXPECT_EQ(again->status, SandboxStatus::Running);
  EXPECT_FALSE(logs.contains("republished"));
  EXPECT_FALSE(std::filesystem::exists(driver::apple_virt::owner_json_path(dir, "sb-000000a1")));

  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
  // The end is noticed without an owner file. The child has to be reaped first, because a zombie
  // still holds its pid.
  auto ended = run(manager->get_sandbox("sb-000000a1"));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, SandboxStatus::Stopped);
}

TEST_F(ManagerTest, SubdomainLookupIsExact) {
  ASSERT_TRUE(run(state().proxy_index.add_proxy("myapp", persistence::ProxyEntry{.sandbox_id = "sb-1", .port = 80})));
  auto got = run(manager->get_sandbox_by_subdomain("myapp"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->sandbox_id, "sb-1");
  // Case is not folded, and the failure is reported as an invalid request, not as a missing
  // sandbox.
  auto miss = run(manager->get_sandbox_by_subdomain("MyApp"));
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().message(), "Invalid request: Proxy not found for subdomain: MyApp");
}

}  // namespace
}  // namespace kel_ctrl::test
