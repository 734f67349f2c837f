// Container sandboxes over the HTTP API on the real engine (podman, set up by
// scripts/setup-containers.sh), both back ends: create, commands, stop and start, a restart of
// the daemon that finds the running containers again, and delete. Runs in a network namespace
// of its own; without the set-up it fails.
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/api_daemon.hpp"
#include "support/containers.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::test {
namespace {

using Daemon = InProcessDaemon;

nlohmann::json json_of(const http::Response& r) { return nlohmann::json::parse(r.body); }

class ContainerRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    ready = use_container_setup(why) && isolate_network(why);
    if (!ready) reason = why;
  }
  void SetUp() override { ASSERT_TRUE(ready) << reason; }
  static inline bool ready = false;
  static inline std::string reason;

  TempDir dir;
  ScopedEnv data{"KEL_DATA_DIR", dir.path().c_str()};
  ScopedEnv backends{"KEL_BACKENDS", "apple_container,docker"};
  StandaloneDaemonEnv standalone;
};

TEST_F(ContainerRoutes, BothBackEndsThroughTheApiAndARestartOfTheDaemon) {
  std::vector<std::string> ids;
  {
    Daemon d;
    ASSERT_EQ(d.failure, "");
    for (const char* backend : {"apple_container", "docker"}) {
      SCOPED_TRACE(backend);
      auto created = d.call("POST", "/sandboxes",
                            std::string(R"({"name":"ct","sandbox_type":"shell","image":"localhost/bookworm",)") +
                                R"("backend_type":")" + backend + R"("})");
      ASSERT_EQ(created.status, 201u) << created.body;
      const std::string id = json_of(created)["id"];
      ids.push_back(id);
      EXPECT_NE(shell_output(std::string(backend) == "docker" ? "docker ps --format '{{.Names}}'" : "container list")
                    .find(id),
                std::string::npos);

      auto ran = d.call("POST", "/sandboxes/" + id + "/execute", R"({"command":"echo a; echo b >&2; exit 4"})");
      ASSERT_EQ(ran.status, 200u) << ran.body;
      EXPECT_EQ(ran.body, R"({"output":"a\n\nb\n","stdout":"a\n","stderr":"b\n","exit_code":4})");
      auto env = d.call("POST", "/sandboxes/" + id + "/execute",
                        R"({"command":"echo \"$GREETING\" > /root/kept; cat /root/kept","env":{"GREETING":"it's here"}})");
      EXPECT_EQ(json_of(env)["stdout"], "it's here\n");

      ASSERT_EQ(d.call("POST", "/sandboxes/" + id + "/stop").status, 204u);
      auto started = d.call("POST", "/sandboxes/" + id + "/start");
      ASSERT_EQ(started.status, 200u) << started.body;
      EXPECT_EQ(json_of(d.call("POST", "/sandboxes/" + id + "/execute", R"({"command":"cat /root/kept"})"))["stdout"],
                "it's here\n");

      // Killed outside the daemon, the container is started again by a start.
      const std::string tool = std::string(backend) == "docker" ? "docker" : "container";
      shell_output(tool + (tool == "docker" ? " kill " : " stop ") + id + " 2>&1");
      ASSERT_EQ(d.call("POST", "/sandboxes/" + id + "/start").status, 200u);
      EXPECT_EQ(json_of(d.call("POST", "/sandboxes/" + id + "/execute", R"({"command":"cat /root/kept"})"))["stdout"],
                "it's here\n");
    }
  }
  // The daemon went away; its containers did not. A new one finds them running.
  {
    Daemon d;
    ASSERT_EQ(d.failure, "");
    auto listed = d.call("GET", "/sandboxes");
    ASSERT_EQ(listed.status, 200u);
    for (const auto& id : ids) {
      SCOPED_TRACE(id);
      bool running = false;
      for (const auto& s : json_of(listed))
        if (s["id"] == id) running = s["status"] == "running";
      EXPECT_TRUE(running) << listed.body;
      auto ran = d.call("POST", "/sandboxes/" + id + "/execute", R"({"command":"cat /root/kept"})");
      EXPECT_EQ(json_of(ran)["stdout"], "it's here\n") << ran.body;
      EXPECT_EQ(d.call("DELETE", "/sandboxes/" + id).status, 204u);
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "sandboxes" / id));
    }
  }
  EXPECT_EQ(shell_output("container list --all").find(ids[0]), std::string::npos);
  EXPECT_EQ(shell_output("docker ps -a --format '{{.Names}}'").find(ids[1]), std::string::npos);
}

}  // namespace
}  // namespace kel_ctrl::test
