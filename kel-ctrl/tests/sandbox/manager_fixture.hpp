#pragma once
// A manager over a scratch data directory, with the counting back end as `msb` (and `wasix`).
#include <memory>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "proc/child.hpp"
#include "sandbox/counting_backend.hpp"
#include "sandbox/make_manager.hpp"
#include "sandbox/manager.hpp"
#include "support/run_awaitable.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::test {

// A monotonic clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<models::MonoTime> now = std::make_shared<models::MonoTime>(std::chrono::steady_clock::now());
  sandbox::MonoClock fn() const {
    return [now = now] { return *now; };
  }
  void advance(std::chrono::seconds d) const { *now += d; }
};

class ManagerTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv data{"KEL_DATA_DIR", dir.path().c_str()};
  ScopedEnv usage{"USAGE_NATS_URL", ""};
  ScopedEnv nats{"NATS_URL", nullptr};
  ScopedEnv s3{"S3_ENABLED", nullptr};
  boost::asio::io_context io;
  std::shared_ptr<BackendCalls> calls = std::make_shared<BackendCalls>();
  ManualClock clock;
  std::optional<sandbox::SandboxManager> manager;

  void SetUp() override {
    std::vector<std::unique_ptr<driver::VmBackend>> backends;
    backends.push_back(std::make_unique<CountingBackend>(driver::BackendType::Msb, calls));
    sandbox::ManagerOptions options;
    options.registry = driver::BackendRegistry::with_backends(std::move(backends));
    options.clock = clock.fn();
    auto made = make_manager(io, false, std::move(options));
    ASSERT_TRUE(made) << made.error().joined();
    manager.emplace(std::move(*made));
  }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return run_awaitable(io, std::move(op));
  }

  sandbox::SandboxManager::State& state() { return manager->state(); }

  // A stand-in tunnel child (a sleeping process) stored under `key`; its pid.
  pid_t tunnel(const std::string& key) {
    auto child = proc::spawn(io.get_executor(), proc::Command{.program = "sleep", .args = {"300"},
                                                              .inherit_env = true, .out = proc::Stdio::Null,
                                                              .err = proc::Stdio::Null});
    EXPECT_TRUE(child);
    pid_t pid = child->pid();
    state().ssh_tunnels.map.emplace(key, std::move(*child));
    return pid;
  }

  // A live python sandbox on the counting back end.
  std::string create_live(std::string id) {
    sandbox::CreateArgs a;
    a.id = id;
    a.name = "App";
    a.image = "alpine";
    a.sandbox_type = models::SandboxType::Python;
    a.backend_type = driver::BackendType::Msb;
    auto made = run(manager->create_with_id(a));
    EXPECT_TRUE(made) << made.error().message();
    return id;
  }

  // A record on disk, as a former run of the daemon left it.
  models::PersistedSandbox stored(std::string id, std::string slug = "app",
                                  driver::BackendType kind = driver::BackendType::Msb) {
    auto meta = models::SandboxMeta::create(id, "App", slug, models::SandboxType::Shell, "alpine", {}, 3600,
                                            std::nullopt, kind, std::nullopt, std::nullopt);
    auto p = meta.to_persisted(std::nullopt, std::nullopt);
    EXPECT_TRUE(state().persistence.save_sandbox_metadata(p));
    return p;
  }
};

}  // namespace kel_ctrl::test
