// The listing's reconcile passes, with container services the test controls.
#include <unistd.h>

#include <fstream>
#include <optional>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "driver/apple_virt/owner_record.hpp"
#include "logging.hpp"
#include "sandbox/fake_containers.hpp"

namespace kel_ctrl::test {
namespace {

using driver::BackendType;
using models::SandboxStatus;

class ListingTest : public ContainerKindsTest {
 protected:
  void SetUp() override {
    constexpr BackendType kKinds[] = {BackendType::Wasix, BackendType::Docker, BackendType::AppleVf,
                                      BackendType::AppleVirt};
    use_kinds(kKinds);
  }
  std::map<std::string, SandboxStatus> listed() {
    std::map<std::string, SandboxStatus> out;
    for (const auto& info : run(manager->list())) out[info.id] = info.status;
    return out;
  }
};

TEST_F(ListingTest, PassesBringBackWhatStillRuns) {
  stored("sb-a0000001", "a", BackendType::AppleVf);   // running container
  stored("sb-a0000002", "b", BackendType::AppleVf);   // stopped container
  stored("sb-d0000001", "c", BackendType::Docker);    // matched by name
  stored("sb-d0000002", "d", BackendType::AppleVf);   // running in docker, but not a docker record
  stored("sb-w0000001", "e", BackendType::Wasix);
  stored("sb-w0000002", "f", BackendType::WasiP2);    // its own back end is not registered
  stored("sb-v0000001", "g", BackendType::AppleVirt);  // no owner file
  stored("sb-m0000001", "h", BackendType::Msb);        // no pass for it
  containers->apple = {"sb-a0000001", "stray"};
  containers->docker = {"f00d", "sb-d0000001", "sb-d0000002"};

  logging::LogCapture logs;
  auto first = listed();
  EXPECT_TRUE(logs.contains("Failed to reattach WasiP2 sandbox sb-w0000002: Internal error: Backend WasiP2 not available"));
  EXPECT_EQ(first, (std::map<std::string, SandboxStatus>{{"sb-a0000001", SandboxStatus::Running},
                                                         {"sb-d0000001", SandboxStatus::Running},
                                                         {"sb-w0000001", SandboxStatus::Running},
                                                         {"sb-v0000001", SandboxStatus::Stopped}}));
  EXPECT_EQ(containers->reattached.load(), 2);
  EXPECT_EQ(calls->creates, 1);

  // Already in memory: nothing is reattached or rebuilt again.
  EXPECT_EQ(listed(), first);
  EXPECT_EQ(containers->reattached.load(), 2);
  EXPECT_EQ(calls->creates, 1);
}

// Each listing waits until the other tool's has begun too: run one after the other, the first
// would wait alone (bounded, so a regression fails instead of hanging). The two may be asked
// from different threads.
struct MeetingContainers : FakeContainers {
  std::atomic<int> apple_asked{0}, docker_asked{0}, inside{0};
  std::atomic<bool> waited_alone{false};
  boost::asio::awaitable<void> meet() {
    if (++inside == 2) co_return;
    boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 1000 && inside < 2; ++i) {
      tick.expires_after(std::chrono::milliseconds(10));
      co_await tick.async_wait(boost::asio::use_awaitable);
    }
    if (inside < 2) waited_alone = true;
  }
  boost::asio::awaitable<Result<std::set<std::string>>> apple_vf_running_ids() override {
    ++apple_asked;
    co_await meet();
    co_return apple;
  }
  boost::asio::awaitable<Result<std::set<std::string>>> docker_running_ids() override {
    ++docker_asked;
    co_await meet();
    co_return docker;
  }
};

TEST_F(ListingTest, EachToolIsAskedOnceAndSideBySide) {
  auto meeting = std::make_shared<MeetingContainers>();
  containers = meeting;
  constexpr BackendType kKinds[] = {BackendType::Wasix, BackendType::Docker, BackendType::AppleVf,
                                    BackendType::AppleVirt};
  use_kinds(kKinds);
  stored("sb-a0000001", "a", BackendType::AppleVf);
  meeting->apple = {"sb-a0000001"};
  EXPECT_EQ(listed(), (std::map<std::string, SandboxStatus>{{"sb-a0000001", SandboxStatus::Running}}));
  EXPECT_EQ(meeting->apple_asked.load(), 1);
  EXPECT_EQ(meeting->docker_asked.load(), 1);
  EXPECT_FALSE(meeting->waited_alone.load()) << "the two listings ran one after the other";
}

TEST_F(ListingTest, AppleVmPassFollowsOwnerRecords) {
  const auto& dir = state().persistence.sandboxes_dir();
  stored("sb-v0000002", "v", BackendType::AppleVirt);
  ASSERT_TRUE(driver::apple_virt::write_owner_json(dir, {"sb-v0000002", 1, std::nullopt, 22, 1, driver::apple_virt::OwnerKind::Dedicated}));
  stored("sb-v0000003", "w", BackendType::AppleVirt);
  ASSERT_TRUE(driver::apple_virt::write_owner_json(dir, {"sb-v0000003", 0, std::nullopt, 22, 1, driver::apple_virt::OwnerKind::Dedicated}));
  auto got = listed();
  EXPECT_EQ(got["sb-v0000002"], SandboxStatus::Running);  // pid 1 lives
  EXPECT_EQ(got["sb-v0000003"], SandboxStatus::Stopped);
  EXPECT_FALSE(std::filesystem::exists(driver::apple_virt::owner_json_path(dir, "sb-v0000003")));
  EXPECT_TRUE(std::filesystem::exists(driver::apple_virt::owner_json_path(dir, "sb-v0000002")));
}

// A record naming this very process is no other owner's VM: with no live handle here, the
// sandbox is stopped (not reattached as running elsewhere), and the record is left to the stop
// or start of this process that owns it.
TEST_F(ListingTest, OwnerRecordOfThisProcessIsNotAnotherOwner) {
  const auto& dir = state().persistence.sandboxes_dir();
  const auto self = static_cast<std::uint32_t>(::getpid());
  stored("sb-v0000004", "x", BackendType::AppleVirt);
  ASSERT_TRUE(driver::apple_virt::write_owner_json(dir, {"sb-v0000004", self, std::nullopt, 22, 1, driver::apple_virt::OwnerKind::Embedded}));
  EXPECT_EQ(listed()["sb-v0000004"], SandboxStatus::Stopped);
  stored("sb-v0000005", "y", BackendType::AppleVirt);
  ASSERT_TRUE(driver::apple_virt::write_owner_json(dir, {"sb-v0000005", self, std::nullopt, 22, 1, driver::apple_virt::OwnerKind::Embedded}));
  auto looked = run(manager->get_sandbox("sb-v0000005"));
  ASSERT_TRUE(looked);
  EXPECT_EQ(looked->status, SandboxStatus::Stopped);
  for (const auto* id : {"sb-v0000004", "sb-v0000005"}) {
    EXPECT_FALSE(run(manager->lease_shared(id))) << id;
    EXPECT_TRUE(std::filesystem::exists(driver::apple_virt::owner_json_path(dir, id))) << id;
  }
  // Nothing answers as if another process ran it: a stop finds no sandbox to stop.
  auto stopped = run(manager->stop("sb-v0000005"));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), AppError::Kind::SandboxNotFound);
}

class SyncCounting : public sandbox::ObjectStorage {
 public:
  const std::string& bucket() const override { return bucket_; }
  boost::asio::awaitable<Result<void>> sync_directory_from_s3(std::string, std::string mount_path,
                                                              std::filesystem::path) override {
    synced.push_back(std::move(mount_path));
    co_return ok();
  }
  std::vector<std::string> synced;

 private:
  std::string bucket_ = "mounts";
};

// A lookup that reattaches a still-running Apple container fills every mount from the bucket,
// a non-empty one too; a rebuilt sandbox of another back end skips the filled one.
TEST_F(ListingTest, LookupSyncsTheMountsOfAReattachedAppleContainer) {
  auto storage = std::make_shared<SyncCounting>();
  state().s3_storage = storage;
  const auto full = dir.path() / "full";
  std::filesystem::create_directories(full);
  std::ofstream(full / "f") << "x";
  const std::vector<models::MountConfig> mounts{{(dir.path() / "empty").string(), "/a", false},
                                                {full.string(), "/b", false}};
  for (auto [id, kind] : {std::pair{"sb-a0000009", BackendType::AppleVf}, std::pair{"sb-w0000009", BackendType::Wasix}}) {
    auto p = stored(id, id, kind);
    p.mounts = mounts;
    ASSERT_TRUE(state().persistence.save_sandbox_metadata(p));
  }
  containers->apple = {"sb-a0000009"};
  ASSERT_TRUE(run(manager->get_sandbox("sb-a0000009")));
  EXPECT_EQ(storage->synced, (std::vector<std::string>{"/a", "/b"}));
  storage->synced.clear();
  ASSERT_TRUE(run(manager->get_sandbox("sb-w0000009")));
  EXPECT_EQ(storage->synced, (std::vector<std::string>{"/a"}));
}

}  // namespace
}  // namespace kel_ctrl::test
