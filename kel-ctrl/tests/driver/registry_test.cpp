/*
 * Checks which back ends a registry offers under a KEL_BACKENDS restriction, and that two of those
 * offered behave as their kind should. The value is first read into an optional set, where no set
 * means no restriction and an empty set allows none of the optional kinds; a registry is then
 * built from it. AppleVirt stays available whatever the set says. The last test goes the whole
 * way, from the environment variable to a command run by the sandbox-exec back end.
 */
#include "driver/registry.hpp"

#include <gtest/gtest.h>

#include "logging.hpp"
#include "proc/run_coro.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::driver {
namespace {

TEST(BackendRegistry, KelBackendsNarrowsTheKindsButNeverTheVmBackend) {
  struct Case { std::optional<std::string_view> value; std::optional<BackendSet> want; const char* warning; };
  // Names are trimmed and compared without regard to case, and repeats collapse into one. The
  // hyphen counts: "sandboxexec" is unknown and is skipped with a warning. The byte FF is not
  // valid UTF-8, and such a value is treated as if it were unset.
  const Case cases[] = {
      {std::nullopt, std::nullopt, nullptr},
      {"docker, SANDBOX-EXEC", BackendSet{BackendType::Docker, BackendType::SandboxExec}, nullptr},
      {"", BackendSet{}, nullptr},
      {",,", BackendSet{}, nullptr},
      {"foo", BackendSet{}, "KEL_BACKENDS: ignoring foo: unknown backend: foo"},
      {"sandboxexec", BackendSet{}, "KEL_BACKENDS: ignoring sandboxexec: unknown backend: sandboxexec"},
      {" Apple_Virtualization ,msb,msb", BackendSet{BackendType::AppleVirt, BackendType::Msb}, nullptr},
      {"\xff", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so that the warnings counted below belong to this value alone.
    logging::LogCapture logs;
    EXPECT_EQ(allowed_backends_from_value(c.value), c.want) << (c.value ? *c.value : "(unset)");
    EXPECT_EQ(logs.count(spdlog::level::warn), c.warning ? 1u : 0u);
    if (c.warning) {
      EXPECT_TRUE(logs.contains(c.warning));
    }
  }
}

TEST(BackendRegistry, LookupsAndTheRestrictionLine) {
  logging::LogCapture logs;
  auto reg = BackendRegistry::with_allowed(BackendSet{});
  EXPECT_TRUE(logs.contains("KEL_BACKENDS restricting to: []"));
  EXPECT_TRUE(reg.is_available(BackendType::AppleVirt));
  for (auto k : {BackendType::Docker, BackendType::Libvirt, BackendType::Firecracker,
                 BackendType::FirecrackerContainerd, BackendType::Kvm})
    EXPECT_FALSE(reg.is_available(k));
  auto missing = reg.get_backend(BackendType::Kvm);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Internal error: Backend Kvm not available on this platform");

  auto docker_only = BackendRegistry::with_allowed(BackendSet{BackendType::Docker});
  // The earlier line in the same capture ends in "[]", so it cannot satisfy this check.
  EXPECT_TRUE(logs.contains("KEL_BACKENDS restricting to: [Docker]"));
  auto docker = docker_only.get_backend(BackendType::Docker);
  ASSERT_TRUE(docker);
  EXPECT_EQ((*docker)->backend_type(), BackendType::Docker);
}

TEST(BackendRegistry, AppleVirtTakesShellSandboxesOnly) {
  auto reg = BackendRegistry::with_allowed(std::nullopt);
  auto b = reg.get_backend(BackendType::AppleVirt);
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->backend_type(), BackendType::AppleVirt);
  EXPECT_TRUE((*b)->supports_sandbox_type(models::SandboxType::Shell));
  EXPECT_FALSE((*b)->supports_sandbox_type(models::SandboxType::Python));
}

TEST(BackendRegistry, SandboxExecIsOfferedAndRunsCommands) {
  test::ScopedEnv path("PATH", test::tools_path() + ":" + std::getenv("PATH"));
  {
    logging::LogCapture logs;
    // The inner scope ends this setting, so the registry built after it depends on the set passed
    // in.
    test::ScopedEnv kel("KEL_BACKENDS", "docker, SANDBOX-EXEC");
    auto reg = BackendRegistry::create();
    ASSERT_TRUE(reg);
    EXPECT_TRUE(logs.contains("KEL_BACKENDS restricting to: [Docker, SandboxExec]")) << logs.text();
    // Walks the enum by number, so it relies on values without gaps and on Kvm being the last; a
    // kind added after Kvm would not be visited.
    for (int i = 0; i <= static_cast<int>(BackendType::Kvm); ++i) {
      auto k = static_cast<BackendType>(i);
      // AppleVirt is expected although the variable does not name it.
      bool want = k == BackendType::Docker || k == BackendType::SandboxExec || k == BackendType::AppleVirt;
      EXPECT_EQ(reg->is_available(k), want) << debug_name(k);
    }
    EXPECT_EQ(reg->get_backend(BackendType::Msb).error().message(),
              "Internal error: Backend Msb not available on this platform");
  }
  auto reg = BackendRegistry::with_allowed(BackendSet{BackendType::Docker, BackendType::SandboxExec});
  auto backend = reg.get_backend(BackendType::SandboxExec);
  ASSERT_TRUE(backend);
  EXPECT_EQ((*backend)->backend_type(), BackendType::SandboxExec);
  const CreateParams params{.id = "sb-1"};
  // The handle lives inside the coroutine and is gone when the run ends, while what is captured by
  // reference outlives it.
  auto r = test::run_coro([&]() -> Task<models::ExecuteCommandResponse> {
    CO_TRY_ASSIGN(handle, co_await (*backend)->create_sandbox_with_net(params));
    co_return co_await handle->execute("echo hi");
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stdout, "hi\n");
}

}  // namespace
}  // namespace kel_ctrl::driver
