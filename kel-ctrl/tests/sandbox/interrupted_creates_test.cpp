// A create cut short by a crash: its marker tells a later daemon what to remove.
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "driver/apple_virt/owner_record.hpp"
#include "persistence/durable_file.hpp"
#include "sandbox/fake_containers.hpp"
#include "sandbox/interrupted_creates.hpp"

namespace kel_ctrl::test {
namespace {

namespace fs = std::filesystem;
using driver::BackendType;
using sandbox::CreateMarkerFields;

constexpr std::array<BackendType, 3> kInterruptedKinds{BackendType::Docker, BackendType::AppleVf, BackendType::Msb};

class InterruptedCreatesTest : public ContainerKindsTest {
 protected:
  void SetUp() override {
    ContainerKindsTest::SetUp();
    use_kinds(kInterruptedKinds);
  }
  fs::path sandboxes() { return state().persistence.sandboxes_dir(); }
  fs::path marker(const std::string& id) { return sandbox::creating_markers_dir(sandboxes()) / id; }
  void write_marker(const std::string& id, std::string_view text) {
    ASSERT_FALSE(persistence::create_private_directories(marker(id).parent_path()));
    ASSERT_TRUE(persistence::write_file_durably(marker(id), text));
  }
};

// A process that has ended: its pid names nobody (or somebody started later).
pid_t dead_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST(CreateMarkerText, RoundTripsAndRefusesOtherTexts) {
  CreateMarkerFields f{.backend_type = BackendType::AppleVf, .pid = 4242, .started_at = 1700000000};
  EXPECT_EQ(sandbox::parse_create_marker(sandbox::create_marker_text(f)), f);
  for (std::string_view bad : {"", "not json", "[]", R"({"backend_type":"docker","pid":-1,"started_at":1})",
                               R"({"backend_type":"nope","pid":1,"started_at":1})",
                               R"({"backend_type":"docker","pid":1})",
                               R"({"backend_type":"docker","pid":99999999999,"started_at":1})"})
    EXPECT_FALSE(sandbox::parse_create_marker(bad)) << bad;
}

TEST_F(InterruptedCreatesTest, SweepRemovesOnlyWhatADeadCreatorLeftWithoutARecord) {
  const auto now = driver::apple_virt::now_secs();
  const auto then = now - 2 * sandbox::kLateCreateWindow.count();
  const pid_t gone = dead_pid();
  struct Case {
    std::string id;
    std::string text;
    bool recorded;         // a record was written before the crash
    bool removed;          // the back end's object is taken away
    bool marker_left;
  };
  const std::vector<Case> cases{
      {"sb-dead", sandbox::create_marker_text({BackendType::Docker, gone, then}), false, true, false},
      {"sb-apple", sandbox::create_marker_text({BackendType::AppleVf, gone, then}), false, true, false},
      // Recent: the dead daemon's tool may still make the container, so a later pass removes again.
      {"sb-recent", sandbox::create_marker_text({BackendType::Docker, gone, now}), false, true, true},
      // This process's pid, recorded before it started: the pid was reused.
      {"sb-reused", sandbox::create_marker_text({BackendType::Docker, ::getpid(), 1}), false, true, false},
      {"sb-kept", sandbox::create_marker_text({BackendType::Docker, gone, now}), true, false, false},
      {"sb-live", sandbox::create_marker_text({BackendType::Docker, ::getpid(), now}), false, false, true},
      {"sb-junk", "{\"backend_type\":", false, false, false},
  };
  for (const auto& c : cases) {
    write_marker(c.id, c.text);
    if (c.recorded) stored(c.id, "app", BackendType::Docker);
    // What an unfinished create had made in the sandbox folder (a VM's disk).
    fs::create_directories(sandboxes() / c.id);
    std::ofstream(sandboxes() / c.id / "rootfs.img") << "disk";
  }

  auto counts = run(sandbox::sweep_interrupted_creates(*manager));
  EXPECT_EQ(counts, (sandbox::SweepCounts{.removed = 4, .kept = 1}));
  for (const auto& c : cases) {
    const bool removed = std::count_if(containers->removed.begin(), containers->removed.end(),
                                       [&](const auto& r) { return r.second == c.id; }) == 1;
    EXPECT_EQ(removed, c.removed) << c.id;
    EXPECT_EQ(fs::exists(sandboxes() / c.id), !c.removed) << c.id;
    EXPECT_EQ(fs::exists(marker(c.id)), c.marker_left) << c.id;
  }
  // A later pass removes the recent one's container again: its tool may have made it since.
  containers->removed.clear();
  EXPECT_EQ(run(sandbox::sweep_interrupted_creates(*manager)), (sandbox::SweepCounts{.removed = 1, .kept = 1}));
  ASSERT_EQ(containers->removed.size(), 1u);
  EXPECT_EQ(containers->removed.front().second, "sb-recent");
  // Each removal goes to the back end the marker names.
  for (const auto& [kind, id] : containers->removed)
    EXPECT_EQ(kind, id == "sb-apple" ? BackendType::AppleVf : BackendType::Docker) << id;
  EXPECT_TRUE(fs::exists(sandboxes() / "sb-kept" / "sandbox.yaml"));
}

// The marker is there while the back end builds the sandbox and gone once its record is.
class MarkerWatchingBackend : public CountingBackend {
 public:
  MarkerWatchingBackend(std::shared_ptr<BackendCalls> calls, fs::path marker, bool* seen)
      : CountingBackend(BackendType::Docker, std::move(calls)), marker_(std::move(marker)), seen_(seen) {}
  driver::Task<std::unique_ptr<driver::VmHandle>> create_sandbox(const driver::CreateParams& params) const override {
    *seen_ = fs::exists(marker_);
    return CountingBackend::create_sandbox(params);
  }

 private:
  fs::path marker_;
  bool* seen_;
};

TEST_F(InterruptedCreatesTest, CreateHoldsItsMarkerUntilTheRecordIsWritten) {
  for (bool fail_start : {false, true}) {
    const std::string id = fail_start ? "sb-fails" : "sb-made";
    bool seen = false;
    std::vector<std::unique_ptr<driver::VmBackend>> backends;
    backends.push_back(std::make_unique<MarkerWatchingBackend>(calls, marker(id), &seen));
    sandbox::ManagerOptions options;
    options.registry = driver::BackendRegistry::with_backends(std::move(backends));
    options.seams.containers = containers;
    auto made = make_manager(io, false, std::move(options));
    ASSERT_TRUE(made);
    calls->fail_start = fail_start;
    sandbox::CreateArgs a;
    a.id = id;
    a.name = "App";
    a.image = "busybox";
    a.sandbox_type = models::SandboxType::Python;
    a.backend_type = BackendType::Docker;
    auto created = run(made->create_with_id(a));
    EXPECT_EQ(created.has_value(), !fail_start) << id;
    EXPECT_TRUE(seen) << id;
    EXPECT_FALSE(fs::exists(marker(id))) << id;
    EXPECT_EQ(fs::exists(sandboxes() / id / "sandbox.yaml"), !fail_start) << id;
  }
}

}  // namespace
}  // namespace kel_ctrl::test
