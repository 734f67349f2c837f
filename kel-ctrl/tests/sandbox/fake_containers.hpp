#pragma once
// Container services the test controls: which containers "run", and counting handles for the
// ones reattached; and a manager over counting back ends of chosen kinds that uses them.
#include <atomic>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sandbox/counting_backend.hpp"
#include "sandbox/manager_fixture.hpp"
#include "sandbox/seams.hpp"

namespace kel_ctrl::test {

struct FakeContainers : sandbox::ContainerServices {
  std::set<std::string> apple, docker;
  std::shared_ptr<BackendCalls> calls;
  std::atomic<int> reattached{0};  // the two container passes run on threads of their own
  boost::asio::awaitable<Result<std::set<std::string>>> apple_vf_running_ids() override { co_return apple; }
  boost::asio::awaitable<Result<std::set<std::string>>> docker_running_ids() override { co_return docker; }
  std::unique_ptr<driver::VmHandle> reattach() {
    ++reattached;
    return std::make_unique<CountingHandle>(calls, true);
  }
  std::unique_ptr<driver::VmHandle> apple_vf_reattach(const models::PersistedSandbox&) override { return reattach(); }
  std::unique_ptr<driver::VmHandle> docker_reattach(const models::PersistedSandbox&) override { return reattach(); }
  std::vector<std::pair<driver::BackendType, std::string>> removed;
  boost::asio::awaitable<void> remove_container(driver::BackendType kind, std::string id) override {
    removed.emplace_back(kind, std::move(id));
    co_return;
  }
};

class ContainerKindsTest : public ManagerTest {
 protected:
  std::shared_ptr<FakeContainers> containers = std::make_shared<FakeContainers>();
  // Replaces the fixture's manager with one whose back ends are `kinds`.
  void use_kinds(std::span<const driver::BackendType> kinds) {
    containers->calls = calls;
    std::vector<std::unique_ptr<driver::VmBackend>> backends;
    for (auto kind : kinds) backends.push_back(std::make_unique<CountingBackend>(kind, calls));
    sandbox::ManagerOptions options;
    options.registry = driver::BackendRegistry::with_backends(std::move(backends));
    options.clock = clock.fn();
    options.seams.containers = containers;
    auto made = make_manager(io, false, std::move(options));
    ASSERT_TRUE(made);
    manager.emplace(std::move(*made));
  }
};

}  // namespace kel_ctrl::test
