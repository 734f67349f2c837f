// The Apple container restart: settle waits, `container stop` through whatever program is on the
// search path (a scripted fake here), and the busy-retry schedule of the build.
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "driver/apple_vf.hpp"
#include "logging.hpp"
#include "sandbox/make_manager.hpp"
#include "sandbox/manager.hpp"
#include "support/run_awaitable.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::test {
namespace {

// Restarts, starts, creates and mounts Apple containers through a real SandboxManager whose back
// end is faked. FakeAppleBackend and the handles it builds share one AppleCalls, through which a
// test sets failures beforehand and reads counts afterwards, even once a handle is gone. The
// `container` program is faked separately, as a shell script placed first on PATH that by default
// logs its arguments to a file. SetUp stores a sandbox on disk without a handle, so the first
// restart has to build one, and shortens the waits.
struct AppleCalls {
  std::atomic<int> builds{0};
  std::atomic<int> busy_builds{0};  // the first this many builds fail
  std::string busy_text = "Error: VZErrorDomain 0xfae94002: owning resource is busy";
  std::atomic<int> container_starts{0};
  std::atomic<int> generic_starts{0};
  std::atomic<int> stops{0};
  std::vector<std::string> mounts;  // sandbox paths handed to add_mount
  std::optional<AppError> mount_failure;
};

// Keeps the two ways to start apart: start_existing_container counts in container_starts and start
// in generic_starts, so a test can tell which one the manager chose. Only the former sets
// running_, and stop clears it.
class FakeAppleHandle final : public driver::AppleVfHandle {
 public:
  explicit FakeAppleHandle(std::shared_ptr<AppleCalls> calls) : calls_(std::move(calls)) {}
  driver::Task<void> start_existing_container() override {
    ++calls_->container_starts;
    running_ = true;
    co_return Result<void>{};
  }
  const std::string& image() const override { return image_; }
  driver::Task<void> add_mount(models::MountConfig mount) override {
    calls_->mounts.push_back(mount.sandbox_path);
    // The path is recorded before the failure is returned, so a refused mount still shows up in
    // mounts.
    if (calls_->mount_failure) co_return std::unexpected(*calls_->mount_failure);
    co_return Result<void>{};
  }
  driver::Task<void> start() override {
    ++calls_->generic_starts;
    co_return Result<void>{};
  }
  driver::Task<void> stop() override {
    ++calls_->stops;
    running_ = false;
    co_return Result<void>{};
  }
  driver::Task<models::ExecuteCommandResponse> execute(std::string command) override {
    co_return models::ExecuteCommandResponse{.output = command, .stdout = command, .stderr = "", .exit_code = 0};
  }
  driver::Task<void> run_interactive_shell(std::optional<std::string>) override {
    co_return std::unexpected(AppError::invalid_request("no shell"));
  }
  boost::asio::awaitable<driver::VmMetrics> get_metrics() override { co_return driver::VmMetrics{.running = running_}; }

 private:
  std::shared_ptr<AppleCalls> calls_;
  std::string image_ = "docker.io/library/alpine:latest";
  bool running_ = false;
};

class FakeAppleBackend final : public driver::VmBackend {
 public:
  explicit FakeAppleBackend(std::shared_ptr<AppleCalls> calls) : calls_(std::move(calls)) {}
  driver::Task<std::unique_ptr<driver::VmHandle>> create_sandbox(const driver::CreateParams&) const override {
    // The count goes up before the comparison: with busy_builds at 5, builds 1 to 5 fail and the
    // sixth gives a handle.
    if (++calls_->builds <= calls_->busy_builds) co_return std::unexpected(AppError::internal_error(calls_->busy_text));
    co_return std::make_unique<FakeAppleHandle>(calls_);
  }
  bool supports_sandbox_type(models::SandboxType) const override { return true; }
  driver::BackendType backend_type() const override { return driver::BackendType::AppleVf; }

 private:
  std::shared_ptr<AppleCalls> calls_;
};

// Members are initialised in the order written, and several depend on it: the paths need dir, and
// search needs path. Destruction runs backwards, so the manager goes before the io_context it was
// made with.
class AppleRestart : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path bin = dir.path() / "bin";
  std::filesystem::path calls_file = dir.path() / "container-calls";
  // The fake's directory comes first so that its `container` wins over an installed one; the old
  // PATH follows so that the script still finds tools such as sleep.
  std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  ScopedEnv search{"PATH", path.c_str()};
  ScopedEnv data{"KEL_DATA_DIR", (dir.path() / "data").c_str()};
  ScopedEnv usage{"USAGE_NATS_URL", ""};
  ScopedEnv s3{"S3_ENABLED", nullptr};
  boost::asio::io_context io;
  std::shared_ptr<AppleCalls> calls = std::make_shared<AppleCalls>();
  std::optional<sandbox::SandboxManager> manager;
  const std::string id = "sb-a991e001";

  void SetUp() override {
    std::filesystem::create_directories(bin);
    // The fake `container` records its arguments, complains on stderr and exits 1.
    fake_container("echo \"$@\" >> '" + calls_file.string() + "'\necho 'no such container' >&2\nexit 1\n");
    std::vector<std::unique_ptr<driver::VmBackend>> backends;
    backends.push_back(std::make_unique<FakeAppleBackend>(calls));
    sandbox::ManagerOptions options;
    options.registry = driver::BackendRegistry::with_backends(std::move(backends));
    auto made = make_manager(io, false, std::move(options));
    ASSERT_TRUE(made) << made.error().joined();
    manager.emplace(std::move(*made));
    // A reference into the manager's state, so the assignment takes effect for later restarts. The
    // back-off doubles from 1 ms and is capped at 4 ms, which keeps the five retries short yet
    // lets the cap show.
    auto& w = manager->state().apple_restart_waits;
    w = {.settle_after_stop = std::chrono::milliseconds(1),
         .settle_without_handle = std::chrono::milliseconds(1),
         .container_stop_timeout = std::chrono::milliseconds(5000),
         .first_busy_backoff = std::chrono::milliseconds(1),
         .max_busy_backoff = std::chrono::milliseconds(4)};
    auto meta = models::SandboxMeta::create(id, "Apple", "apple", models::SandboxType::Shell, "alpine", {}, 3600,
                                            std::nullopt, driver::BackendType::AppleVf, std::nullopt, std::nullopt);
    // Only the disk gets the record here. The manager has to load it when a test first names the
    // id.
    ASSERT_TRUE(manager->state().persistence.save_sandbox_metadata(meta.to_persisted(std::nullopt, std::nullopt)));
  }

  void fake_container(const std::string& body) {
    auto file = bin / "container";
    // The stream is a temporary and closes here, before the mode change makes the script
    // executable. A second call replaces the script.
    std::ofstream(file) << "#!/bin/sh\n" << body;
    ::chmod(file.c_str(), 0755);
  }

  // If the fake never ran there is no file, and the result is an empty string.
  std::string container_calls() const {
    std::ifstream in(calls_file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  Result<models::SandboxInfo> restart() { return run_awaitable(io, manager->restart_sandbox(id)); }
};

TEST_F(AppleRestart, BusyBuildsAreRetriedOnAGrowingScheduleThenStartTheContainer) {
  calls->busy_builds = 5;
  logging::LogCapture logs;
  auto info = restart();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->status, models::SandboxStatus::Running);
  // One first build and five retries: 5 failures, then the sixth succeeds.
  EXPECT_EQ(calls->builds, 6);
  EXPECT_EQ(calls->container_starts, 1);
  EXPECT_EQ(calls->generic_starts, 0) << "an existing container is started by its tool";
  EXPECT_EQ(logs.count(spdlog::level::warn, "Apple VF resource still busy"), 5u);
  // Each pair is the delay in ms and the retries left after it: 1 doubles to 2 and 4, and the cap
  // holds the last two at 4.
  for (auto [delay, left] : std::array<std::pair<int, int>, 5>{{{1, 4}, {2, 3}, {4, 2}, {4, 1}, {4, 0}}}) {
    EXPECT_TRUE(logs.contains(fmt::format("retrying in {}ms ({} retries left)", delay, left))) << delay << " " << left;
  }
  // The 500ms is the wording of the message; the fixture's own wait is 1 ms.
  EXPECT_TRUE(logs.contains("Apple VF restart: waiting for stale resources (500ms) for " + id));
  EXPECT_EQ(container_calls(), "stop " + id + "\n");
  // The script's exit status 1 is only logged: a container that is already gone must not end the
  // restart.
  EXPECT_TRUE(logs.contains("container stop for " + id + " returned non-zero: no such container"));
  EXPECT_TRUE(logs.contains("Apple VF restart: container stop via API done for " + id));

  // Again, now with a live handle: it is stopped first and the longer settle applies.
  logging::LogCapture second;
  // busy_builds is still 5 but builds stands at 6, so this build succeeds at once.
  ASSERT_TRUE(restart());
  EXPECT_EQ(calls->stops, 1);
  EXPECT_TRUE(second.contains("Apple VF restart: stop phase done (had_handle=true)"));
  EXPECT_TRUE(second.contains("Apple VF restart: waiting for resource cleanup (1s) for " + id));
}

TEST_F(AppleRestart, BuildErrorsThatEndTheRestart) {
  struct Case {
    int busy_builds;
    std::string text;
    int want_builds;
    AppError::Kind want_kind;
  };
  // The first row never frees the resource, so all 6 builds are used up. The second differs only
  // in letter case, does not count as busy, and ends after 1 build with its own error kind.
  for (const auto& c : std::vector<Case>{
           {100, "owning resource is busy", 6, AppError::Kind::SandboxCreationFailed},
           {100, "Resource Is Busy", 1, AppError::Kind::InternalError},  // the markers are case-sensitive
       }) {
    // The counters are shared by both rows, so the count starts afresh.
    calls->builds = 0;
    calls->busy_builds = c.busy_builds;
    calls->busy_text = c.text;
    auto info = restart();
    ASSERT_FALSE(info) << c.text;
    EXPECT_EQ(info.error().kind(), c.want_kind) << c.text;
    EXPECT_EQ(calls->builds, c.want_builds) << c.text;
    EXPECT_FALSE(run_awaitable(io, manager->lease_shared(id)).has_value()) << "no handle is stored";
    EXPECT_TRUE(run_awaitable(io, manager->record(id))) << "the record stays in memory";
    if (c.want_kind == AppError::Kind::SandboxCreationFailed) {
      EXPECT_EQ(info.error().text(), "Failed to restart sandbox " + id +
                                         ": Apple VF resource is still busy after 5 retries. The previous VM may not "
                                         "have shut down correctly. Try waiting a few seconds and retry, or use "
                                         "force-stop if available. Original error: Internal error: " + c.text);
    }
  }
}

TEST_F(AppleRestart, CreateRecordsTheRunningImageAndStartUsesTheContainerTool) {
  sandbox::CreateArgs a;
  a.id = "sb-a991e002";
  a.name = "Made";
  a.image = "alpine";
  a.sandbox_type = models::SandboxType::Python;
  auto made = run_awaitable(io, manager->create_with_id(a));  // apple_container by default
  ASSERT_TRUE(made) << made.error().message();
  auto rec = run_awaitable(io, manager->record("sb-a991e002"));
  ASSERT_TRUE(rec);
  // The name asked for was alpine; the record holds what the handle's image() reports.
  EXPECT_EQ(rec->resolved_image, "docker.io/library/alpine:latest");

  auto started = run_awaitable(io, manager->start_sandbox(id));  // the stored one
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(calls->container_starts, 1);
  EXPECT_EQ(calls->generic_starts, 1) << "only create's new container starts the generic way";
  EXPECT_EQ(container_calls(), "") << "a start stops nothing";
}

TEST_F(AppleRestart, HungContainerStopIsKilledAndTheRestartGoesOn) {
  manager->state().apple_restart_waits.container_stop_timeout = std::chrono::milliseconds(100);
  // exec turns the shell into sleep, so killing the started process leaves no child behind. The 60
  // s are far beyond the 100 ms limit.
  fake_container("exec sleep 60\n");
  logging::LogCapture logs;
  auto info = restart();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(logs.contains("Apple VF restart: stop_container_by_id failed (container may already be stopped): "
                            "Internal error: container stop timed out for " + id + " (daemon may be unresponsive)"));
  EXPECT_EQ(calls->container_starts, 1);
}

TEST_F(AppleRestart, AddedMountsReachTheContainerHandle) {
  // The restart builds the live handle that add_mount is forwarded to.
  ASSERT_TRUE(restart());
  const auto host = dir.path() / "host";
  std::filesystem::create_directories(host);
  ASSERT_TRUE(run_awaitable(io, manager->add_mount(id, {host.string(), "/m", false})));
  EXPECT_EQ(calls->mounts, std::vector<std::string>{"/m"});

  // A failed stop or run of the container is the answer; the record on disk keeps the old list.
  calls->mount_failure = AppError::internal_error("container stop timed out for c (daemon may be unresponsive)");
  auto failed = run_awaitable(io, manager->add_mount(id, {host.string(), "/n", true}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), *calls->mount_failure);
  // /n reached the handle before it failed, but the stored list below has only /m.
  EXPECT_EQ(calls->mounts, (std::vector<std::string>{"/m", "/n"}));
  auto stored = manager->state().persistence.load_sandbox_metadata(id);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->mounts.size(), 1u);
  EXPECT_EQ(stored->mounts[0].sandbox_path, "/m");
}

}  // namespace
}  // namespace kel_ctrl::test
