// The built tovvmd with Apple VMs of the ssh guest image, on the built-in NAT road, inside a
// network namespace with only loopback: at SIGTERM the guests power down before the daemon
// exits, so a file a guest wrote without `sync` is there after a restart; a daemon killed outright
// takes its engines with it, and the next one finds the VM stopped. One guest image; the second
// sandbox shows that the guests are asked at once, within one bound.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/daemon_fixtures.hpp"
#include "driver/apple_virt/guest_images.hpp"
#include "http/client.hpp"
#include "support/child_processes.hpp"

namespace {

namespace fs = std::filesystem;
using daemon_test::Daemon;
using daemon_test::DevCloud;
using daemon_test::TempDir;
using namespace std::chrono_literals;

struct Api {
  std::string base;
  nlohmann::json call(const std::string& method, const std::string& path, const std::string& body = {},
                      unsigned* status = nullptr) const {
    kel_ctrl::http::Request req{.method = method, .url = base + path, .body = body};
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    req.total_timeout = 600s;
    auto r = kel_ctrl::http::send_blocking(req);
    EXPECT_TRUE(r) << method << " " << path << ": " << (r ? "" : r.error().message);
    if (!r) return {};
    if (status) *status = r->status;
    return nlohmann::json::parse(r->body, nullptr, false);
  }
  std::string run(const std::string& id, const std::string& command) const {
    auto out = call("POST", "/sandboxes/" + id + "/execute", nlohmann::json{{"command", command}}.dump());
    EXPECT_EQ(out.value("exit_code", -1), 0) << out.dump();
    return out.value("stdout", "");
  }
};

// Processes whose command line names a file under `data` (the VM engines of its sandboxes).
std::vector<pid_t> engines_of(const fs::path& data) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = daemon_test::slurp(e.path() / "cmdline");
    if (cmdline.starts_with("qemu-system") || cmdline.find("/qemu-system") != std::string::npos) {
      if (cmdline.find(data.string()) != std::string::npos) out.push_back(std::stoi(name));
    }
  }
  return out;
}

// The file `path` of the ext4 image `disk`, read off the image itself (debugfs), or "" when absent.
std::string file_on_disk(const fs::path& disk, const std::string& path) {
  return kel_ctrl::test::capture(fmt::format("debugfs -R \"cat {}\" '{}' 2>/dev/null", path, disk.string()));
}

void power_down_keeps_unsynced_writes() {
  auto images = kel_ctrl::test::guest_images();
  ASSERT_TRUE(images) << "tools/build-guest-images failed";
  TempDir home;
  daemon_test::sign_into(home);
  DevCloud cloud({"--api-key", "k"});
  const fs::path data = home.path() / "data";
  fs::create_directory(data);
  fs::permissions(data, fs::perms::owner_all);
  daemon_test::spit(data / ".env", "TOVU_API_KEY=k\n");
  fs::create_directories(data / "images" / "apple_virt");
  fs::copy(*images / "ssh", data / "images" / "apple_virt" / "ssh", fs::copy_options::recursive);
  const auto port = daemon_test::free_port();
  const std::vector<std::string> args{"--api-port", std::to_string(port), "--cloud-url", cloud.url(),
                                      "--auth-url", cloud.url(), "--disable-network-agent"};
  const std::map<std::string, std::string> env{{"KEL_BACKENDS", "apple_virt"}};
  const Api api{"http://127.0.0.1:" + std::to_string(port)};
  auto body = [](int i) {
    return fmt::format(R"({{"name":"vm-{}","sandbox_type":"shell","backend_type":"apple_virt","image":"ssh",)"
                       R"("cpus":1,"memory":"512m"}})",
                       i);
  };

  // Each daemon's output file starts empty: an old line must not pass for a new daemon's.
  auto forget_output = [&] {
    fs::remove(home.path() / "data.out");
    fs::remove(home.path() / "data.err");
  };
  auto tail = [](std::string text) { return text.size() > 20000 ? text.substr(text.size() - 20000) : text; };
  std::vector<std::string> ids;
  std::string first_out;  // what the first daemon said, for a loss the second one finds
  {
    Daemon first(home, data, args, env);
    ASSERT_TRUE(first.prints("tovvmd: registered with cloud as ")) << first.out() << first.err();
    for (int i = 0; i < 2; ++i) {
      unsigned status = 0;
      auto created = api.call("POST", "/sandboxes", body(i), &status);
      ASSERT_EQ(status, 201u) << created.dump();
      ids.push_back(created["id"]);
    }
    // Written, never synced: only the guest's page cache holds it when the signal comes.
    api.run(ids[0], "echo kept > /root/unsynced");
    const auto signalled = std::chrono::steady_clock::now();
    EXPECT_EQ(first.terminate(), 0) << first.out() << first.err();
    const auto took = std::chrono::steady_clock::now() - signalled;
    EXPECT_NE(first.out().find("tovvmd: 2 of 2 VM(s) powered down"), std::string::npos) << first.out();
    EXPECT_LT(took, 12s);
    std::printf("SIGTERM to exit with 2 VMs: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    first_out = first.out();
  }
  // On the VM's disk once its engine has ended: the guest flushed it during the power-down.
  EXPECT_EQ(file_on_disk(data / "sandboxes" / ids[0] / "rootfs.img", "/root/unsynced"), "kept\n")
      << tail(first_out);

  {
    // The first daemon's records still name it; this one finds them stale and starts the VM anew.
    forget_output();
    Daemon second(home, data, args, env);
    ASSERT_TRUE(second.prints("tovvmd: registered with cloud as ")) << second.out() << second.err();
    unsigned status = 0;
    auto started = api.call("POST", "/sandboxes/" + ids[0] + "/start", {}, &status);
    ASSERT_TRUE(status >= 200 && status < 300) << started.dump() << tail(second.out()) << tail(second.err());
    EXPECT_EQ(api.run(ids[0], "cat /root/unsynced"), "kept\n")
        << "first daemon:\n" << tail(first_out) << "\nsecond daemon:\n" << tail(second.out()) << tail(second.err());
    ASSERT_TRUE(fs::exists(data / "sandboxes" / ids[0] / "owner.json"));
    // Killed outright (the Daemon's release): its engine dies with it, nothing is left running.
  }
  EXPECT_TRUE(daemon_test::eventually([&] { return engines_of(data).empty(); }, 10s));

  // The next daemon sees a VM whose owner is gone: stopped, the stale record removed.
  forget_output();
  Daemon third(home, data, args, env);
  ASSERT_TRUE(third.prints("tovvmd: registered with cloud as ")) << third.out() << third.err();
  auto looked = api.call("GET", "/sandboxes/" + ids[0]);
  EXPECT_EQ(looked.value("status", ""), "stopped") << looked.dump();
  EXPECT_FALSE(fs::exists(data / "sandboxes" / ids[0] / "owner.json"));
  EXPECT_TRUE(engines_of(data).empty());
  EXPECT_EQ(third.terminate(), 0);
}

TEST(InLoopbackNet, PowerDownAtShutdownKeepsUnsyncedWrites) {
  kel_ctrl::test::run_in_loopback_net(power_down_keeps_unsynced_writes);
}

}  // namespace
