// A guest's control master against a real sshd (the guest double), its sessions spoken over the
// master's socket by the daemon itself: output, exit status and a signal's end come back as the
// `ssh` client would give them, sessions run side by side on the one login, a session under way
// ends when the master is closed, and a master that died is opened again for the next command,
// which still runs once.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "driver/apple_virt/keypair.hpp"
#include "driver/apple_virt_ssh.hpp"
#include "support/guest_double.hpp"
#include "support/prerequisite.hpp"
#include "support/run_awaitable.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ssh = driver::apple_virt_ssh;
using namespace std::chrono_literals;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(SshMasterPeer, SessionsOverTheMasterSocket) {
  if (geteuid() != 0) SKIP_MISSING() << "the guest double needs root";
  TempDir home;
  ScopedEnv h("HOME", home.path().c_str());
  ScopedEnv d("KEL_DATA_DIR", (home.path() / "data").c_str());
  auto pub = driver::apple_virt::ensure_keypair();
  ASSERT_TRUE(pub) << pub.error().message();
  GuestDouble guest(GuestOptions{.password = "unused-Pw1", .authorized_key = *pub});
  if (!guest.failure().empty()) SKIP_MISSING() << "guest double: " << guest.failure();
  fs::create_directories(home.path() / "data" / "sandboxes" / "sb-mux");
  ssh::SshMaster master("sb-mux");
  const auto target = ssh::sandbox_target("sb-mux", guest.guest_ip(), 22);
  asio::io_context io;
  auto logins = [&] { return count(guest.sshd_log(), "Accepted publickey for root"); };

  struct Case {
    std::string command, out, err;
    int code;
  };
  const std::string big(300000, 'x');
  for (const auto& [command, out, err, code] : std::vector<Case>{
           {"echo out; echo err >&2; exit 3", "out\n", "err", 3},  // stderr as the ssh filter leaves it
           {"head -c 300000 /dev/zero | tr '\\0' x", big, "", 0},
           {"echo ran >> /root/ran; exit 255", "", "", 255},  // its own 255: a result, run once
           {"kill -9 $$", "", "", 255},                     // no exit status: 255, as ssh gives
       }) {
    auto r = run_awaitable(io, master.exec(target, command));
    ASSERT_TRUE(r) << command << ": " << r.error().message();
    EXPECT_EQ(r->stdout, out) << command;
    EXPECT_EQ(r->stderr, err) << command;
    EXPECT_EQ(r->exit_code, code) << command;
  }
  std::string ran;
  guest.run("cat /root/ran", &ran);
  EXPECT_EQ(ran, "ran\n");

  // Side by side on the one login.
  std::vector<std::future<Result<models::ExecuteCommandResponse>>> side;
  for (int i = 0; i < 4; ++i) {
    side.push_back(asio::co_spawn(io, master.exec(target, "sleep 1; echo " + std::to_string(i)), asio::use_future));
  }
  run_until(io, [&] {
    for (auto& f : side)
      if (f.wait_for(0s) != std::future_status::ready) return false;
    return true;
  });
  for (int i = 0; i < 4; ++i) {
    auto r = side[i].get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->stdout, std::to_string(i) + "\n");
  }
  EXPECT_EQ(logins(), 1u) << guest.sshd_log();

  {
    // A session under way ends with the master: stop does not wait for commands.
    auto running = asio::co_spawn(io, master.exec(target, "sleep 60; echo late"), asio::use_future);
    std::thread loop([&] { run_until(io, [&] { return running.wait_for(0s) == std::future_status::ready; }, 90s); });
    for (int i = 0; i < 200 && guest.run("pgrep -f 'sleep 60' >/dev/null") != 0; ++i) std::this_thread::sleep_for(50ms);
    master.close();
    loop.join();  // before get(): the loop's check reads the future that get() empties
    auto r = running.get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exit_code, 255);
    EXPECT_EQ(r->stdout, "");
  }

  // The next command opens a new master and runs once.
  auto r = run_awaitable(io, master.exec(target, "echo again >> /root/again; cat /root/again"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stdout, "again\n");
  EXPECT_EQ(logins(), 2u) << guest.sshd_log();
  master.close();
}

}  // namespace
}  // namespace kel_ctrl::test
