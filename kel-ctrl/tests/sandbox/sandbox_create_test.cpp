// Creating sandboxes and running commands on them through the manager.
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "logging.hpp"
#include "sandbox/manager_fixture.hpp"

namespace kel_ctrl::test {
namespace {

using models::SandboxType;

// Creates sandboxes through the manager on a counting back end and follows a request through its
// effects: the handle, the record in memory, sandbox.yaml on disk and the per-sandbox log. args()
// gives a valid request that each test adapts to its case. Refusals must leave no handle, record
// or file behind. Later tests follow the start command, the setup hooks, the sibling host entries
// and the log, which is filled from command output and is capped.
class CreateTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    state().hook_probe_wait = std::chrono::milliseconds(1);
  }
  sandbox::CreateArgs args(std::vector<std::string> hooks = {}) {
    sandbox::CreateArgs a;
    a.name = "My App";
    a.image = "alpine";
    a.sandbox_type = SandboxType::Python;  // no docs search
    a.backend_type = driver::BackendType::Msb;
    a.port_specs = {{8080, 80}, {0, 3000}};
    a.setup_hooks = std::move(hooks);
    return a;
  }
  std::vector<std::string> log_messages(const std::string& id) {
    std::vector<std::string> out;
    // Indexing adds an empty entry for an unknown id, so a check that the map is empty must not
    // come after this.
    for (const auto& e : state().logs.map[id]) out.push_back(e.message);
    return out;
  }
};

TEST_F(CreateTest, NewSandboxIsLiveRecordedAndStored) {
  auto made = run(manager->create_with_id(args()));
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(std::regex_match(made->id, std::regex("sb-[0-9a-f]{8}"))) << made->id;
  EXPECT_EQ(made->status, models::SandboxStatus::Running);
  EXPECT_EQ(calls->starts, 1);
  auto rec = run(manager->record(made->id));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->slug, "my-app");
  EXPECT_EQ(rec->ttl.count(), 3600u);
  // The second number of each port pair: {8080, 80} and {0, 3000} give 80 and 3000.
  EXPECT_EQ(rec->open_ports, (std::vector<std::uint16_t>{80, 3000}));
  EXPECT_TRUE(run(manager->lease_shared(made->id)).has_value());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "sandboxes" / made->id / "sandbox.yaml"));
  EXPECT_TRUE(state().logs.map.empty()) << "no hooks, no probe";
}

TEST_F(CreateTest, RefusalsStoreNothing) {
  struct Case {
    SandboxType type;
    bool fail_start;
    std::string_view want;
  };
  for (auto [type, fail_start, want] : std::array<Case, 2>{{
           {SandboxType::Node, false, "Backend Msb does not support sandbox type Node"},
           {SandboxType::Shell, true, "start refused"},
       }}) {
    calls->fail_start = fail_start;
    auto a = args();
    // A fixed id, so that the checks below can look for what must not be there.
    a.id = "sb-refused";
    a.sandbox_type = type;
    auto made = run(manager->create_with_id(a));
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().message().find(want), std::string::npos) << made.error().message();
    EXPECT_FALSE(run(manager->record("sb-refused")));
    EXPECT_FALSE(run(manager->lease_shared("sb-refused")));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "sandboxes" / "sb-refused"));
  }
  // Two refusals but one build: the unsupported type is turned down before the back end is asked.
  EXPECT_EQ(calls->creates, 1);
  EXPECT_EQ(calls->released, 1) << "the handle whose start failed is released";
}

TEST_F(CreateTest, BadEnvironmentNameIsRefused) {
  auto a = args();
  a.env_vars = {{"A;rm -rf /", "x"}};
  auto made = run(manager->create_with_id(a));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind(), AppError::Kind::InvalidRequest);
  // The name is checked before anything is built.
  EXPECT_EQ(calls->creates, 0);
}

TEST_F(CreateTest, StartCommandQuotesWorkingDirectory) {
  auto a = args();
  a.start_command = "python app.py";
  a.working_directory = "/work dir; reboot";
  ASSERT_TRUE(run(manager->create_with_id(a)));
  // The quotes keep the semicolon inside the argument of cd; without them the shell would run
  // reboot as a command.
  EXPECT_EQ(calls->last_params.start_command, "cd '/work dir; reboot' && python app.py");
}

TEST_F(CreateTest, HooksRunAfterProbeAndFeedTheLog) {
  logging::LogCapture logs;
  // An apostrophe cannot stand inside single quotes, so the quoting of it's has to be closed,
  // escaped and reopened: 'it'\''s'.
  auto made = run(manager->create_with_id(args({"echo hi", "it's"})));
  ASSERT_TRUE(made);
  // The counting back end echoes each command as its output.
  EXPECT_EQ(log_messages(made->id),
            (std::vector<std::string>{"echo tovu-hook-ready", "sudo sh -c 'echo hi'", "sudo sh -c 'it'\\''s'"}));
  EXPECT_EQ(logs.count(spdlog::level::info, "completed successfully"), 2u);
}

TEST_F(CreateTest, NewSandboxIsHandedItsSiblingsOncePerSlug) {
  logging::LogCapture logs;
  for (std::string id : {"sb-5b000001", "sb-5b000002", "sb-5b000003"}) {
    auto a = args();
    a.id = id;
    a.slug = id == "sb-5b000003" ? "api" : "web";
    ASSERT_TRUE(run(manager->create_with_id(a)));
  }
  EXPECT_EQ(logs.count(spdlog::level::info, "sibling /etc/hosts"), 2u) << "the first sandbox has no sibling";
  EXPECT_TRUE(logs.contains("Injecting 1 sibling /etc/hosts entry into new sandbox sb-5b000002"));
  EXPECT_TRUE(logs.contains("Injecting 1 sibling /etc/hosts entry into new sandbox sb-5b000003"))
      << "two siblings share the slug web";
  EXPECT_TRUE(logs.contains("Creating Python sandbox with msb backend: id=sb-5b000001"));
}

TEST_F(CreateTest, ExecuteLogsNonBlankLinesWithLevels) {
  auto made = run(manager->create_with_id(args()));
  ASSERT_TRUE(made);
  // Five lines, of which the empty one and the one of spaces are dropped.
  auto out = run(manager->execute(made->id, "WARNING: disk\n\n   \nServer ERROR\nready\n"));
  ASSERT_TRUE(out);
  // A reference, so the checks further down see later additions.
  const auto& log = state().logs.map[made->id];
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].level, models::LogLevel::Warning);
  EXPECT_EQ(log[1].level, models::LogLevel::Error);
  EXPECT_EQ(log[2].level, std::nullopt);
  EXPECT_EQ(log[2].message, "ready");
  // Lines of one command share one time stamp.
  EXPECT_EQ(log[0].timestamp, log[2].timestamp);

  // At the cap every new line drops the oldest.
  for (int i = 0; i < 1000; ++i) (void)run(manager->execute(made->id, "x" + std::to_string(i)));
  ASSERT_EQ(log.size(), 1000u);
  EXPECT_EQ(log.front().message, "x0");
  ASSERT_TRUE(run(manager->execute(made->id, "a\nb")));
  EXPECT_EQ(log.size(), 1000u);
  EXPECT_EQ(log.front().message, "x2");
  EXPECT_EQ(log.back().message, "b");

  auto missing = run(manager->execute("sb-nothere", "true"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), AppError::Kind::SandboxNotFound);
}

}  // namespace
}  // namespace kel_ctrl::test
