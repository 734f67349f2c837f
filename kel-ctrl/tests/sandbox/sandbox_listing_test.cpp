// The listing's reconcile passes, with container services the test controls.
#include <fstream>
#include <set>

#include "driver/apple_virt/owner_record.hpp"
#include "logging.hpp"
#include "sandbox/manager_fixture.hpp"

namespace kel_ctrl::test {
namespace {

using driver::BackendType;
using models::SandboxStatus;

struct FakeContainers : sandbox::ContainerServices {
  std::set<std::string> apple, docker;
  std::shared_ptr<BackendCalls> calls;
  int reattached = 0;
  boost::asio::awaitable<Result<std::set<std::string>>> apple_vf_running_ids() override { co_return apple; }
  boost::asio::awaitable<Result<std::set<std::string>>> docker_running_ids() override { co_return docker; }
  std::unique_ptr<driver::VmHandle> reattach() {
    ++reattached;
    return std::make_unique<CountingHandle>(calls, true);
  }
  std::unique_ptr<driver::VmHandle> apple_vf_reattach(const models::PersistedSandbox&) override { return reattach(); }
  std::unique_ptr<driver::VmHandle> docker_reattach(const models::PersistedSandbox&) override { return reattach(); }
};

class ListingTest : public ManagerTest {
 protected:
  std::shared_ptr<FakeContainers> containers = std::make_shared<FakeContainers>();
  void SetUp() override {
    containers->calls = calls;
    std::vector<std::unique_ptr<driver::VmBackend>> backends;
    for (auto kind : {BackendType::Wasix, BackendType::Docker, BackendType::AppleVf, BackendType::AppleVirt}) {
      backends.push_back(std::make_unique<CountingBackend>(kind, calls));
    }
    sandbox::ManagerOptions options;
    options.registry = driver::BackendRegistry::with_backends(std::move(backends));
    options.clock = clock.fn();
    options.seams.containers = containers;
    auto made = make_manager(io, false, std::move(options));
    ASSERT_TRUE(made);
    manager.emplace(std::move(*made));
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
  EXPECT_EQ(containers->reattached, 2);
  EXPECT_EQ(calls->creates, 1);

  // Already in memory: nothing is reattached or rebuilt again.
  EXPECT_EQ(listed(), first);
  EXPECT_EQ(containers->reattached, 2);
  EXPECT_EQ(calls->creates, 1);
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

}  // namespace
}  // namespace kel_ctrl::test
