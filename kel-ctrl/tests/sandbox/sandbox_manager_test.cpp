// Construction, the cleanup task, cancelled lookups and owner republishing.
#include <unistd.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "driver/apple_virt/owner_record.hpp"
#include "driver/docker.hpp"
#include "logging.hpp"
#include "sandbox/manager_fixture.hpp"

namespace kel_ctrl::test {
namespace {

using namespace std::chrono_literals;

// Unusable object-storage settings are only logged and the manager is still built, while a data
// directory that cannot be opened makes construction fail.
TEST(ManagerConstruction, ObjectStorageSettingsAndCriticalFailures) {
  TempDir dir;
  ScopedEnv usage("USAGE_NATS_URL", "");
  struct Case {
    const char* enabled;
    const char* bucket;
    std::string_view line;
  };
  // The switch is case-sensitive: "TRUE" leaves storage off, while "true" and "1" turn it on.
  for (auto c : std::array<Case, 5>{{
           {nullptr, nullptr, "S3 storage disabled"},
           {"", nullptr, "S3 storage disabled"},
           {"TRUE", "b", "S3 storage disabled"},
           {"true", nullptr,
            "Failed to initialize S3 storage: S3 configuration error: S3_BUCKET environment variable is required when "
            "S3_ENABLED is true"},
           {"1", "b", "Could not verify S3 bucket access: CredentialsError"},
       }}) {
    // No credentials anywhere and a loopback endpoint: the probe fails locally, sending nothing.
    ScopedEnv endpoint("AWS_ENDPOINT_URL", "http://127.0.0.1:9");
    ScopedEnv id("AWS_ACCESS_KEY_ID", nullptr);
    // Names a missing file instead of unsetting the variable, since the SDK would then fall back
    // to the credentials file in the home directory.
    ScopedEnv creds_file("AWS_SHARED_CREDENTIALS_FILE", (dir.path() / "none").c_str());
    ScopedEnv config_file("AWS_CONFIG_FILE", (dir.path() / "none").c_str());
    ScopedEnv container("AWS_CONTAINER_CREDENTIALS_FULL_URI", nullptr);
    ScopedEnv imds("AWS_EC2_METADATA_SERVICE_ENDPOINT", nullptr);
    ScopedEnv data("KEL_DATA_DIR", dir.path().c_str());
    ScopedEnv enabled("S3_ENABLED", c.enabled);
    ScopedEnv bucket("S3_BUCKET", c.bucket);
    logging::LogCapture logs;
    boost::asio::io_context io;
    auto made = make_manager(io, false);
    ASSERT_TRUE(made) << made.error().joined();
    EXPECT_TRUE(logs.contains(c.line)) << (c.enabled ? c.enabled : "unset");
    // A failed probe keeps the storage object, a missing bucket name does not. The bucket is
    // tested first because a row without one may have a null enabled, from which no string_view
    // may be built.
    EXPECT_EQ(static_cast<bool>(made->state().s3_storage), c.bucket && std::string_view(c.enabled) == "1");
    EXPECT_EQ(made->max_log_entries(), 1000u);
  }

  // The data directory is a file: the store cannot be opened.
  auto blocked = dir.path() / "file";
  std::ofstream(blocked) << "x";
  ScopedEnv data("KEL_DATA_DIR", blocked.c_str());
  boost::asio::io_context io;
  auto failed = make_manager(io, false);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().joined().starts_with(
      "Failed to initialize persistence manager - this is a critical error: "))
      << failed.error().joined();
}

TEST_F(ManagerTest, CleanupTaskRunsItsFirstPassAtOnce) {
  // The record's clock starts 5 s back, so it is already due when the task starts.
  auto meta = models::SandboxMeta::create("sb-00000001", "n", "n", models::SandboxType::Shell, "alpine", {}, 1,
                                          std::nullopt, driver::BackendType::Msb, std::nullopt, std::nullopt,
                                          models::Clocks{*clock.now - 5s, std::chrono::system_clock::now()});
  run(manager->store_record(meta));
  manager->start_cleanup_task();
  ASSERT_TRUE(run_until(io, [&] { return !run(manager->record("sb-00000001")); }));
}

// hang_metrics stalls the lookup while it works with the handle, and the 30 ms limit then cuts it
// off. The handle must survive that: if it were lost with the lookup, the next one would create a
// second sandbox.
TEST_F(ManagerTest, AbandonedLookupKeepsTheHandle) {
  stored("sb-00000002");
  ASSERT_TRUE(run(manager->get_sandbox("sb-00000002")));
  calls->hang_metrics = true;
  logging::LogCapture logs;
  run(manager->reconcile_firecracker_sibling_hosts({"sb-00000002"}, 30ms));
  EXPECT_TRUE(logs.contains("Timed out restoring sandbox sb-00000002 before sibling /etc/hosts sync"));
  calls->hang_metrics = false;
  auto again = run(manager->get_sandbox("sb-00000002"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, models::SandboxStatus::Running);
  EXPECT_EQ(calls->creates, 1);
  EXPECT_EQ(calls->released, 0);
}

TEST_F(ManagerTest, OwnRunningVmRepublishesAMissingOrStaleOwnerRecord) {
  const auto& dir = state().persistence.sandboxes_dir();
  auto meta = models::SandboxMeta::create("sb-000000b1", "vm", "vm", models::SandboxType::Shell, "macos", {}, 0,
                                          std::nullopt, driver::BackendType::AppleVirt, std::nullopt, std::nullopt);
  run(manager->store_record(meta));
  // Inserting the handle directly makes this process the VM's owner, unlike a handle attached to a
  // VM that runs elsewhere.
  ASSERT_TRUE(run(manager->insert_handle_if_vacant("sb-000000b1", std::make_unique<CountingHandle>(calls, true))));

  struct Case {
    std::optional<std::uint32_t> existing_pid;  // none: no file
    std::uint32_t want_pid;
  };
  const auto self = static_cast<std::uint32_t>(::getpid());
  // Without a file, or with pid 0 in it, the record is written anew with this process's pid. Pid 1
  // is alive, so its claim stays even though the handle lives here.
  for (auto c : std::array<Case, 3>{{{std::nullopt, self}, {0, self}, {1, 1}}}) {
    if (c.existing_pid) {
      ASSERT_TRUE(driver::apple_virt::write_owner_json(dir, {"sb-000000b1", *c.existing_pid, std::nullopt, 22, 1,
                                                  driver::apple_virt::OwnerKind::Dedicated}));
    } else {
      ASSERT_TRUE(driver::apple_virt::remove_owner_json(dir, "sb-000000b1"));
    }
    logging::LogCapture logs;
    ASSERT_TRUE(run(manager->get_sandbox("sb-000000b1")));
    auto owner = driver::apple_virt::read_owner_json(dir, "sb-000000b1");
    ASSERT_TRUE(owner && *owner);
    EXPECT_EQ((*owner)->owner_pid, c.want_pid);
    if (c.want_pid == self) {
      // The file written above had no address and the kind Dedicated, so the whole record is
      // rebuilt, not just its pid.
      EXPECT_EQ((*owner)->guest_ip, "192.168.64.9");
      EXPECT_EQ((*owner)->owner_kind, driver::apple_virt::OwnerKind::Embedded);
      EXPECT_TRUE(logs.contains(fmt::format("republished apple_virt owner.json for sb-000000b1 (pid={}, guest_ip=Some(192.168.64.9))", self)));
    } else {
      EXPECT_FALSE(logs.contains("republished"));
    }
  }
}

TEST(DockerPsOutput, IdsAndNames) {
  // A line yields at most its first two blank-separated fields: "  def  a,b  extra" gives def and
  // a,b, and extra is dropped. The carriage return and the blank line leave nothing, and a lone id
  // is kept.
  EXPECT_EQ(driver::docker::parse_ps_output("abc123 sb-1\r\n\nonly\n  def  a,b  extra\n"),
            (std::set<std::string>{"abc123", "sb-1", "only", "def", "a,b"}));
  EXPECT_TRUE(driver::docker::parse_ps_output("").empty());
}

// The command log keeps its last thousand lines, and no more text than its byte budget: a
// sandbox printing huge lines cannot make the daemon hold a thousand of them.
TEST_F(ManagerTest, CommandLogIsBoundedInLinesAndBytes) {
  const std::string id = "sb-1091ab01";
  auto add = [&](std::string message) {
    run(manager->add_log(id, models::LogEntry{std::chrono::system_clock::now(), models::LogSource::Stdout,
                                              std::nullopt, std::move(message)}));
  };
  auto messages = [&] {
    std::vector<std::string> out;
    for (const auto& e : state().logs.map[id]) out.push_back(e.message);
    return out;
  };
  for (int i = 0; i < 1003; ++i) add("line " + std::to_string(i));
  ASSERT_EQ(messages().size(), 1000u);
  EXPECT_EQ(messages().front(), "line 3");

  const std::size_t budget = sandbox::SandboxManager::kMaxLogBytes;
  // Two halves fit into the budget and three do not. By the time the third is in, the short lines
  // and the a entry are gone.
  add(std::string(budget / 2, 'a'));
  add(std::string(budget / 2, 'b'));
  add(std::string(budget / 2, 'c'));
  auto big = messages();
  ASSERT_EQ(big.size(), 2u) << "older entries made room";
  EXPECT_EQ(big[0][0], 'b');
  EXPECT_EQ(big[1][0], 'c');

  // One line past the budget alone is cut, not split inside a character.
  add(std::string(budget - 1, 'x') + "\xC3\xA9tail");
  // The two-byte character starts at the last byte of the budget, so filling the budget would
  // split it; the cut falls back to budget - 1 bytes.
  auto cut = messages();
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0], std::string(budget - 1, 'x'));
  // The counter has to follow the cut text, not the text passed in, or later entries would be
  // dropped too early.
  EXPECT_EQ(state().log_bytes[id], budget - 1);
}

}  // namespace
}  // namespace kel_ctrl::test
