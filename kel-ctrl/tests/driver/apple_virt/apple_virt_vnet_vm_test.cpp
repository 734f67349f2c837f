// The ssh guest on the virtual-network road, inside tools/guest-net: a tap on the bridge
// tovvm0, a real DHCP lease from its dnsmasq, SSH to the leased address on port 22; beside it a
// second sandbox's guest that must not take the first one's address.
#include <unistd.h>

#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "driver/apple_virt.hpp"
#include "driver/apple_virt/guest_images.hpp"
#include "driver/apple_virt/guest_mac_disk.hpp"
#include "driver/apple_virt/guest_network.hpp"
#include "driver/apple_virt/owner_record.hpp"
#include "logging.hpp"
#include "support/guest_double.hpp"
#include "support/run_awaitable.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::test {
namespace {

namespace fs = std::filesystem;
namespace av = driver::apple_virt;
using namespace std::chrono_literals;

constexpr const char* kVnetId = "sb-vnet";

void vnet_in_guest_net() {
  auto images = guest_images();
  ASSERT_TRUE(images) << "tools/build-guest-images failed";
  TempDir data;
  ScopedEnv d("KEL_DATA_DIR", data.path().c_str());
  ScopedEnv home("HOME", data.path().c_str());
  ScopedEnv net("TOVU_APPLE_VIRT_NETWORK", "tovvm0");
  ScopedEnv addr("TOVU_APPLE_VIRT_NETWORK_ADDRESS", "192.168.64.1");
  ScopedEnv mask("TOVU_APPLE_VIRT_NETWORK_NETMASK", "255.255.255.0");
  ScopedEnv vers("TOVU_SW_VERS_PRODUCT_VERSION", "26.0");
  fs::create_directories(data.path() / "images" / "apple_virt");
  fs::copy(*images / "ssh", data.path() / "images" / "apple_virt" / "ssh", fs::copy_options::recursive);
  av::AppleVirtTimings t;
  // A TCG guest beside a loaded machine's other tests can be slow to open its console; the
  // waits stay generous so only a guest that never answers fails.
  t.console_wake = 60s;
  t.prime_first_wait = 10s;
  t.prime_setup_wait = 2s;
  av::AppleVirtBackend::set_timings_for_tests(t);

  boost::asio::io_context io;
  av::AppleVirtBackend backend;
  driver::CreateParams p;
  p.id = kVnetId;
  p.image = "ssh";
  p.cpus = 1;
  p.memory = 512ull << 20;
  auto created = run_awaitable(io, backend.create_sandbox(p));
  ASSERT_TRUE(created) << created.error().message();
  auto& h = dynamic_cast<av::AppleVirtHandle&>(**created);
  auto started = run_awaitable(io, h.start());
  ASSERT_TRUE(started) << started.error().message();

  // The address is the guest's lease, reached directly on port 22.
  auto lease = run_awaitable(io, av::refresh_guest_ip_for_sandbox(kVnetId));
  ASSERT_TRUE(lease);
  ASSERT_TRUE(h.guest_ip());
  EXPECT_EQ(*h.guest_ip(), lease->to_string());
  EXPECT_TRUE(h.guest_ip()->starts_with("192.168.64."));
  EXPECT_EQ(h.ssh_port(), std::optional<std::uint16_t>(22));
  auto rec = driver::apple_virt::read_owner_json(data.path() / "sandboxes", kVnetId);
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->guest_ip, h.guest_ip());
  EXPECT_EQ((*rec)->ssh_port, 22);
  auto r = run_awaitable(io, h.execute("cat /root/.tovvm-sandbox-id"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stdout, std::string(kVnetId) + "\n");

  // The DHCP service moves the guest to another address; the guest gives its lease back and
  // takes the new one. The next command finds it there.
  const std::string old_ip = *h.guest_ip();
  const std::string state = "/run/guest-bridge-tovvm0";
  std::ofstream(state + "/dhcp-hosts") << av::deterministic_apple_virt_guest_mac(kVnetId) << ",192.168.64.200\n";
  ASSERT_EQ(std::system(fmt::format("kill -HUP $(cat {}/dnsmasq.pid)", state).c_str()), 0);
  auto moved = run_awaitable(
      io, h.execute("setsid sh -c 'sleep 1; udhcpc -q -n -R -t 5 -T 1 -i eth0 -s /bin/true; ip addr flush dev eth0; "
                    "udhcpc -q -n -t 20 -T 1 -i eth0 -s /etc/udhcpc.script' </dev/null >/root/move.log 2>&1 &"));
  ASSERT_TRUE(moved) << moved.error().message();
  std::optional<std::string> fresh;
  for (int i = 0; i < 100 && (!fresh || *fresh == old_ip); ++i) {
    std::this_thread::sleep_for(200ms);
    auto l = run_awaitable(io, av::refresh_guest_ip_for_sandbox(kVnetId));
    if (l) fresh = l->to_string();
  }
  if (!fresh || *fresh == old_ip) {
    auto diag = run_awaitable(io, h.execute_via_serial_with_timeout("cat /root/move.log; ip -4 addr; ps", 20s));
    ADD_FAILURE() << (diag ? diag->output : diag.error().message());
  }
  ASSERT_TRUE(fresh && *fresh != old_ip) << read_text(std::string(av::kDhcpLeasesPath));
  // The lease is handed out before the guest puts the address on its interface: the command goes
  // there once the guest's sshd answers at it.
  bool answers = false;
  for (auto until = std::chrono::steady_clock::now() + 60s; !answers && std::chrono::steady_clock::now() < until;) {
    answers = greets_with_ssh_banner(*fresh, 22);
    if (!answers) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(answers) << "no sshd at " << *fresh;
  auto after = run_awaitable(io, h.execute("echo moved"));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->stdout, "moved\n");
  EXPECT_EQ(h.guest_ip(), fresh);
  rec = driver::apple_virt::read_owner_json(data.path() / "sandboxes", kVnetId);
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->guest_ip, fresh);

  {
    // A second sandbox's guest on the bridge, with a network device but without an address of
    // its own (the ssh image that asks for no lease). The first guest answers the daemon's key
    // on its lease, but its id file names the first sandbox: the second never takes that
    // address and keeps to its console.
    constexpr const char* kOther = "sb-vnet-other";
    const fs::path nolease = data.path() / "images" / "apple_virt" / "nolease";
    fs::copy(*images / "ssh", nolease, fs::copy_options::recursive);
    const fs::path rc = data.path() / "rc";
    ASSERT_EQ(std::system(fmt::format("debugfs -R 'cat /etc/rc' '{0}' 2>/dev/null | grep -v udhcpc > '{1}' && "
                                      "chmod 755 '{1}' && debugfs -w -R 'rm /etc/rc' '{0}' >/dev/null 2>&1 && "
                                      "debugfs -w -R 'write {1} /etc/rc' '{0}' >/dev/null 2>&1",
                                      (nolease / "rootfs.img").string(), rc.string())
                              .c_str()),
              0);
    ASSERT_NE(read_text(rc).find("sshd"), std::string::npos) << read_text(rc);
    av::AppleVirtTimings ot = t;
    ot.discovery_give_up = 0s;
    ot.discovery_deadline = 20s;
    ot.provision_pause = 100ms;
    ot.probe_pause = 100ms;
    av::AppleVirtBackend::set_timings_for_tests(ot);
    driver::CreateParams op = p;
    op.id = kOther;
    op.image = "nolease";
    op.memory = 256ull << 20;
    auto made = run_awaitable(io, backend.create_sandbox(op));
    ASSERT_TRUE(made) << made.error().message();
    auto& other = dynamic_cast<av::AppleVirtHandle&>(**made);
    logging::LogCapture logs;
    auto os = run_awaitable(io, other.start());
    // The first guest's address was probed and refused, whether or not the console answered.
    EXPECT_TRUE(logs.contains(fmt::format(" for {} saw ", kOther))) << logs.text();
    EXPECT_FALSE(logs.contains("host-discovered + ssh-verified")) << logs.text();
    EXPECT_FALSE(other.guest_ip());
    auto orec = driver::apple_virt::read_owner_json(data.path() / "sandboxes", kOther);
    ASSERT_TRUE(orec);
    if (*orec) {
      EXPECT_FALSE((*orec)->guest_ip);
    }
    if (os) {
      auto there = run_awaitable(io, other.execute("cat /root/.tovvm-sandbox-id"));
      ASSERT_TRUE(there) << there.error().message();
      EXPECT_NE(there->output.find(kOther), std::string::npos) << there->output;
    } else {
      EXPECT_NE(os.error().message().find(fmt::format("{} booted but never came up", kOther)), std::string::npos)
          << os.error().message();
    }
    EXPECT_TRUE(run_awaitable(io, other.destroy()));
    av::AppleVirtBackend::set_timings_for_tests(t);
  }

  EXPECT_TRUE(run_awaitable(io, h.stop()));
  av::AppleVirtBackend::set_timings_for_tests(std::nullopt);
}

TEST(InGuestNet, LeasedAddressAndItsRefresh) { run_in_guest_net(vnet_in_guest_net); }

}  // namespace
}  // namespace kel_ctrl::test
