#include "driver/driver.hpp"

#include <gtest/gtest.h>

#include "proc/run_coro.hpp"

namespace kel_ctrl::driver {
namespace {

using models::ExecuteCommandResponse;
using test::run_coro;

// A handle that answers every command with a canned response and records what it was given.
class ScriptedHandle final : public VmHandle {
 public:
  explicit ScriptedHandle(Result<ExecuteCommandResponse> answer) : answer_(std::move(answer)) {}
  Task<void> start() override { co_return ok(); }
  Task<void> stop() override { co_return ok(); }
  Task<ExecuteCommandResponse> execute(std::string command) override {
    commands.push_back(std::move(command));
    co_return answer_;
  }
  Task<void> run_interactive_shell(std::optional<std::string>) override { co_return ok(); }
  boost::asio::awaitable<VmMetrics> get_metrics() override { co_return VmMetrics{}; }
  std::vector<std::string> commands;

 private:
  Result<ExecuteCommandResponse> answer_;
};

class ZeroWriter final : public AsyncWriter {
 public:
  boost::asio::awaitable<proc::WriteSome> write_some(std::string_view) override {
    co_return proc::WriteSome(boost::system::error_code{}, std::size_t{0});
  }
};

ExecuteCommandResponse response(std::string out, std::string err, int code) {
  return {.output = out + err, .stdout = out, .stderr = err, .exit_code = code};
}

TEST(VmHandleDefaults, ExecuteWithEnvPassesTheCommandOrTheEnvLine) {
  ScriptedHandle h(response("ok", "", 0));
  auto plain = run_coro([&] { return h.execute_with_env("echo hi", {}); });
  ASSERT_TRUE(plain);
  auto with_env = run_coro([&] { return h.execute_with_env("echo $A", {{"A", "it's"}}); });
  ASSERT_TRUE(with_env);
  EXPECT_EQ(with_env->stdout, "ok");
  ASSERT_EQ(h.commands.size(), 2u);
  EXPECT_EQ(h.commands[0], "echo hi");
  EXPECT_EQ(h.commands[1], *build_execute_env_command("echo $A", {{"A", "it's"}}));
  auto refused = run_coro([&] { return h.execute_with_env("true", {{"A;rm", "x"}}); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AppError::Kind::InvalidRequest);
  EXPECT_EQ(h.commands.size(), 2u) << "a refused name runs nothing";
}

TEST(VmHandleDefaults, ExecuteStreamingWritesStdoutThenStderrAndReturnsTheCode) {
  struct Case { std::string out, err; int code; };
  for (const auto& c : {Case{"", "", 0}, Case{"abc", "def", 3}}) {
    ScriptedHandle h(response(c.out, c.err, c.code));
    proc::StringWriter out, err;
    auto code = run_coro([&] { return h.execute_streaming("x", {}, out, err); });
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, c.code);
    EXPECT_EQ(out.text, c.out);
    EXPECT_EQ(err.text, c.err);
  }
  {
    ScriptedHandle h(response("abc", "def", 0));
    ZeroWriter stuck;
    proc::StringWriter err;
    auto r = run_coro([&] { return h.execute_streaming("x", {}, stuck, err); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to execute command: write stdout: write zero");
    EXPECT_EQ(err.text, "") << "nothing reaches stderr after a failed stdout";
  }
  {
    ScriptedHandle h(std::unexpected(AppError::sandbox_not_found("sb-1")));
    proc::StringWriter out, err;
    auto r = run_coro([&] { return h.execute_streaming("x", {}, out, err); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AppError::sandbox_not_found("sb-1"));
    EXPECT_EQ(out.text + err.text, "");
  }
}

class MinimalBackend final : public VmBackend {
 public:
  Task<std::unique_ptr<VmHandle>> create_sandbox(const CreateParams& p) const override {
    last_id = p.id;
    co_return std::unique_ptr<VmHandle>(std::make_unique<ScriptedHandle>(response("", "", 0)));
  }
  bool supports_sandbox_type(models::SandboxType) const override { return true; }
  BackendType backend_type() const override { return BackendType::SandboxExec; }
  mutable std::string last_id;
};

TEST(VmHandleDefaults, RefusalsAndQuietDefaults) {
  ScriptedHandle h(response("", "", 0));
  MinimalBackend b;
  proc::StringWriter sink;
  struct Case { Result<void> got; const char* body; };
  std::vector<Case> cases;
  cases.push_back({run_coro([&] { return h.checkpoint("c", true); }),
                   R"({"error":"Invalid request: Checkpoint is not supported for this backend"})"});
  cases.push_back({run_coro([&] { return h.fork_to("sb-2"); }),
                   R"({"error":"Invalid request: Fork is not supported for this backend"})"});
  cases.push_back({run_coro([&] { return h.package_for_sync("x"); }),
                   R"({"error":"Invalid request: Sync packaging is not supported for this backend"})"});
  cases.push_back({run_coro([&] { return h.export_rootfs_tar(sink, {}); }),
                   R"({"error":"Invalid request: Rootfs export is not supported for this backend"})"});
  cases.push_back({run_coro([&] { return b.restore_from_sync("x"); }),
                   R"({"error":"Invalid request: Restore from sync is not supported for this backend"})"});
  for (auto& c : cases) {
    ASSERT_FALSE(c.got);
    auto resp = c.got.error().into_response();
    EXPECT_EQ(resp.status, 400u);
    EXPECT_EQ(resp.body, c.body);
  }
  EXPECT_TRUE(run_coro([&] { return h.destroy(); }));
  EXPECT_EQ(*run_coro([&] { return h.sync_hosts_entries({{"a", "10.0.0.2"}}); }), false);
  EXPECT_EQ(*run_coro([&] { return h.vnc_port(); }), std::nullopt);
  EXPECT_TRUE(h.port_mappings().empty());
  EXPECT_FALSE(h.ssh_port() || h.vm_addresses() || h.supports_memory_checkpoint() || h.supports_sync_package());
  EXPECT_FALSE(b.supports_sync_restore() || b.rootfs_primitive());
  // The network-aware create is the plain create, whatever the policy.
  CreateParams p{.id = "sb-9", .network_policy = NetworkPolicy::Shared, .project_snapshot = "snap"};
  EXPECT_TRUE(run_coro([&] { return b.create_sandbox_with_net(p); }));
  EXPECT_EQ(b.last_id, "sb-9");
}

}  // namespace
}  // namespace kel_ctrl::driver
