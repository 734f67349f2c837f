// An Apple VM sandbox of the ssh guest image over the HTTP API, KEL_BACKENDS=apple_virt, on the
// built-in NAT road: create, a command, the owner record (also when published again) and the
// engine's sockets, a second daemon process on the same data directory working in the first
// one's VM, a recorded pid taken over by another program, and the stop. One guest.
#include <unistd.h>

#include <cstdio>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "driver/apple_virt.hpp"
#include "driver/apple_virt/guest_images.hpp"
#include "driver/apple_virt/owner_record.hpp"
#include "support/api_daemon.hpp"
#include "support/child_processes.hpp"
#include "support/scoped_env.hpp"
#include "support/prerequisite.hpp"

namespace kel_ctrl::test {
namespace {

namespace fs = std::filesystem;
namespace av = driver::apple_virt;
using namespace std::chrono_literals;

nlohmann::json json_of(const http::Response& r) { return nlohmann::json::parse(r.body, nullptr, false); }

struct TcpSocket {
  std::string state, local, peer;
};

// The TCP sockets `ss` reports for process `pid`.
std::vector<TcpSocket> tcp_sockets_of(pid_t pid) {
  std::vector<TcpSocket> out;
  FILE* p = ::popen("ss -tanpH 2>/dev/null", "r");
  if (!p) return out;
  const std::string tag = fmt::format("pid={},", pid);
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) {
    std::string line(buf);
    if (line.find(tag) == std::string::npos) continue;
    std::istringstream in(line);
    TcpSocket s;
    std::string recvq, sendq;
    in >> s.state >> recvq >> sendq >> s.local >> s.peer;
    out.push_back(s);
  }
  ::pclose(p);
  return out;
}

TEST(AppleVirtOverHttp, NatRoadCreateExecuteReattachAndStop) {
  if (!fs::exists("/usr/bin/qemu-system-x86_64")) SKIP_MISSING() << "qemu-system-x86_64 is missing";
  auto images = guest_images();
  ASSERT_TRUE(images) << "tools/build-guest-images failed";
  GuestDataDir dir;
  AppleVirtDaemonEnv env;
  dir.add_image(*images, "ssh", "ssh");
  const fs::path sandboxes = dir.path() / "sandboxes";

  InProcessDaemon first;
  ASSERT_EQ(first.failure, "");
  auto created = first.call("POST", "/sandboxes",
                            R"({"name":"vm","sandbox_type":"shell","backend_type":"apple_virt","image":"ssh",)"
                            R"("cpus":1,"memory":"512m"})");
  ASSERT_EQ(created.status, 201u) << created.body;
  const std::string id = json_of(created)["id"];

  auto ran = json_of(first.call("POST", "/sandboxes/" + id + "/execute", R"({"command":"echo a; echo b >&2; exit 4"})"));
  EXPECT_EQ(ran["stdout"], "a\n") << ran.dump();
  EXPECT_EQ(ran["stderr"], "b") << ran.dump();
  EXPECT_EQ(ran["exit_code"], 4) << ran.dump();

  // The record names this process and the loopback forward; the host key is the sandbox's.
  auto rec = driver::apple_virt::read_owner_json(sandboxes, id);
  ASSERT_TRUE(rec && *rec);
  driver::apple_virt::OwnerRecord owner = **rec;
  EXPECT_EQ(owner.owner_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(owner.guest_ip, std::optional<std::string>("127.0.0.1"));
  EXPECT_NE(owner.ssh_port, 22);
  const std::string hosts = read_text(sandboxes / id / "known_hosts");
  EXPECT_TRUE(hosts.starts_with(fmt::format("tovvm-{} ssh-ed25519 ", id))) << hosts;
  EXPECT_EQ(std::count(hosts.begin(), hosts.end(), '\n'), 1) << hosts;

  // The engine listens on the recorded port of loopback and talks to nothing else, also while
  // a command runs.
  auto engines = children_named("qemu-system");
  ASSERT_EQ(engines.size(), 1u);
  auto busy = std::async(std::launch::async, [&] {
    return first.call("POST", "/sandboxes/" + id + "/execute", R"({"command":"sleep 3; echo done"})");
  });
  bool saw_connection = false, saw_listener = false;
  for (int i = 0; i < 60 && !saw_connection; ++i) {
    std::this_thread::sleep_for(100ms);
    for (const auto& s : tcp_sockets_of(engines[0])) {
      EXPECT_TRUE(s.local.starts_with("127.0.0.1:")) << s.state << " " << s.local << " " << s.peer;
      if (s.state == "LISTEN") {
        saw_listener = saw_listener || s.local == fmt::format("127.0.0.1:{}", owner.ssh_port);
      } else {
        EXPECT_TRUE(s.peer.starts_with("127.0.0.1:")) << s.state << " " << s.local << " " << s.peer;
        saw_connection = saw_connection || s.state == "ESTAB";
      }
    }
  }
  EXPECT_TRUE(saw_listener);
  EXPECT_TRUE(saw_connection);
  EXPECT_EQ(json_of(busy.get())["stdout"], "done\n");

  // A record lost while the VM runs is published again by its owner, with the same endpoint.
  ASSERT_TRUE(driver::apple_virt::remove_owner_json(sandboxes, id));
  EXPECT_EQ(json_of(first.call("GET", "/sandboxes/" + id))["status"], "running");
  rec = driver::apple_virt::read_owner_json(sandboxes, id);
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->guest_ip, owner.guest_ip);
  EXPECT_EQ((*rec)->ssh_port, owner.ssh_port);
  owner = **rec;

  {
    // A second daemon, in a process of its own, on the same data directory (the test below).
    TempDir t;
    const auto log = t.path() / "log";
    const int rc = std::system(fmt::format("SECOND_DAEMON_SANDBOX={} SECOND_DAEMON_OWNER={} /proc/{}/exe "
                                           "--gtest_filter=AppleVirtOverHttp.SecondDaemonProcess > '{}' 2>&1",
                                           id, ::getpid(), ::getpid(), log.string())
                                   .c_str());
    EXPECT_EQ(rc, 0) << read_text(log);
    EXPECT_NE(read_text(log).find("[  PASSED  ] 1 test"), std::string::npos) << read_text(log);
  }
  EXPECT_EQ(json_of(first.call("POST", "/sandboxes/" + id + "/execute", R"({"command":"echo still"})"))["stdout"],
            "still\n");
  rec = driver::apple_virt::read_owner_json(sandboxes, id);
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ(**rec, owner);

  {
    // The recorded pid now belongs to an unrelated process that started after the record.
    Sleeper sleeper;
    auto reused = owner;
    reused.owner_pid = static_cast<std::uint32_t>(sleeper.pid);
    reused.owner_kind = driver::apple_virt::OwnerKind::Dedicated;
    ASSERT_TRUE(driver::apple_virt::write_owner_json(sandboxes, reused));
    InProcessDaemon third;
    ASSERT_EQ(third.failure, "");
    auto refused = third.call("POST", "/sandboxes/" + id + "/stop");
    EXPECT_EQ(refused.status, 400u) << refused.body;
    EXPECT_NE(refused.body.find("is no longer the process that recorded itself as the VM's owner"), std::string::npos)
        << refused.body;
    EXPECT_TRUE(sleeper.alive());
    ASSERT_TRUE(driver::apple_virt::write_owner_json(sandboxes, owner));
  }

  // The owner's stop ends the engine and its record.
  auto stopped = first.call("POST", "/sandboxes/" + id + "/stop");
  EXPECT_EQ(stopped.status, 204u) << stopped.body;
  EXPECT_TRUE(children_named("qemu-system").empty());
  EXPECT_FALSE(fs::exists(sandboxes / id / "owner.json"));
  EXPECT_EQ(first.call("DELETE", "/sandboxes/" + id).status, 204u);
}

// The second daemon's half of the test above, run by it in another process: it reaches the
// VM through the record, and may not stop a VM that lives inside another daemon.
TEST(AppleVirtOverHttp, SecondDaemonProcess) {
  const char* id_env = std::getenv("SECOND_DAEMON_SANDBOX");
  const char* owner_env = std::getenv("SECOND_DAEMON_OWNER");
  if (!id_env || !owner_env) GTEST_SKIP() << "run by NatRoadCreateExecuteReattachAndStop";
  const std::string id = id_env;
  InProcessDaemon second;
  ASSERT_EQ(second.failure, "");
  EXPECT_EQ(json_of(second.call("GET", "/sandboxes/" + id))["status"], "running");
  auto there = json_of(
      second.call("POST", "/sandboxes/" + id + "/execute", R"({"command":"cat /root/.tovvm-sandbox-id; exit 3"})"));
  EXPECT_EQ(there["stdout"], id + "\n") << there.dump();
  EXPECT_EQ(there["exit_code"], 3) << there.dump();
  // Refused and nothing signalled: the owner would end at a SIGTERM, failing the test above.
  auto refused = second.call("POST", "/sandboxes/" + id + "/stop");
  EXPECT_EQ(refused.status, 400u) << refused.body;
  EXPECT_NE(refused.body.find(fmt::format("is owned in-process by pid {} (embedded owner)", owner_env)),
            std::string::npos)
      << refused.body;
}

}  // namespace
}  // namespace kel_ctrl::test
