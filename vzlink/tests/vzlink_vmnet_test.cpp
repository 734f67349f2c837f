// vmnet networks in network and mount namespaces of the test's own (private /run and /var/db):
// the texts of refused calls, guests on one bridge with DHCP leases in the host's lease file,
// shared and isolated reach to a peer namespace, and that a network goes with its process.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "guest.hpp"
#include "support/inner_run.hpp"
#include "support/prerequisite.hpp"

using namespace vzlink_test;
namespace fs = std::filesystem;

namespace {

// True in the inner run that RunsInNamespacesOfItsOwn starts; the InNs tests skip themselves
// without it.
bool inside() { return std::getenv("VZLINK_VMNET_INSIDE") != nullptr; }

// Returns the command's output without its trailing newlines; rc becomes -1 if the shell did not
// exit normally. The redirection is appended to the text, so in a list of commands it covers only
// the last.
std::string sh(const std::string& cmd, int* rc = nullptr) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (rc) *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string slurp(const std::string& p) {
  std::ifstream f(p);
  return {std::istreambuf_iterator<char>(f), {}};
}

int32_t add_vmnet(void* c, const char* name, const char* mode, const char* gw, const char* mask, const char* mac) {
  return avf_config_add_vmnet_network_with_mac(c, name, mode, gw, mask, mac);
}

// The dnsmasq serving a bridge (its own helper processes, children of it, not counted).
std::vector<pid_t> dnsmasq_for(const std::string& bridge) {
  // Gathers each matching process with its parent; those whose parent matched too are helpers and
  // are dropped at the end.
  std::map<pid_t, pid_t> found;  // pid -> parent
  const auto ours = fs::read_symlink("/proc/self/ns/net");
  for (auto& e : fs::directory_iterator("/proc")) {
    pid_t pid = static_cast<pid_t>(std::atol(e.path().filename().c_str()));
    std::error_code ec;
    // Entries that are not process numbers convert to 0 and are skipped. A process that has gone
    // gives an empty link, which differs from ours, as does one in another network namespace.
    if (pid <= 0 || fs::read_symlink(e.path() / "ns/net", ec) != ours) continue;
    std::string cmd = slurp(e.path() / "cmdline");
    std::string stat = slurp(e.path() / "stat");
    // The name in parentheses may itself contain spaces or a parenthesis, so the fields are
    // counted from the last one. In "812 (dnsmasq) S 1", paren + 2 is the state S and paren + 4
    // the parent 1. Zombies are left out.
    auto paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z') continue;
    // Arguments in cmdline end in a NUL byte; including it keeps a search for n1 from matching
    // n10.
    if (slurp(e.path() / "comm") == "dnsmasq\n" && cmd.find("--interface=" + bridge + '\0') != std::string::npos)
      found[pid] = static_cast<pid_t>(std::atol(stat.c_str() + paren + 4));
  }
  std::vector<pid_t> out;
  for (auto& [pid, parent] : found)
    if (!found.count(parent)) out.push_back(pid);
  return out;
}

// Polls 100 times, 50 ms apart, so for about five seconds, and checks once more after the last
// sleep.
bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 100; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

TEST(Vmnet, RunsInNamespacesOfItsOwn) {
  // The inner run must not start another one.
  if (inside()) GTEST_SKIP();
  if (geteuid() != 0) SKIP_MISSING() << "needs root for its namespaces";
  fs::create_directories("/var/db");  // the private tmpfs's mount point
  // Runs this same binary again, limited to the InNs tests. The path through /proc names the outer
  // process, which stays alive while it waits. Private propagation keeps the mounts out of the
  // host's namespace, and sysfs is mounted anew so that /sys/class/net shows the interfaces of the
  // new network namespace.
  kel_ctrl::test::expect_inner_run_passed(kel_ctrl::test::run_inner("InNs.*", [](const std::string& args) {
    return "VZLINK_VMNET_INSIDE=1 timeout 600 unshare --net --mount --propagation private --fork sh -c "
           "'mount -t tmpfs -o mode=0755 tmpfs /var/db && mount -t tmpfs -o mode=0755 tmpfs /run && "
           "mount -t sysfs sysfs /sys && ip link set lo up && exec \"$0\" \"$@\"' /proc/" +
           std::to_string(getpid()) + "/exe " + args;
  }));
}

// Run by InNs tests as their own children.
TEST(Child, Gate) {
  if (!std::getenv("VZLINK_VMNET_CHILD_GATE")) GTEST_SKIP();
  void* c = linux_config(1, 256ull << 20);
  // Run without the net_admin capability, the call has to fail with the text below and create no
  // interface.
  EXPECT_EQ(add_vmnet(c, "gate0", "nat", "10.77.0.1", "255.255.255.0", "02:00:00:00:77:01"), AVF_ERR_NETWORK);
  EXPECT_STREQ(avf_last_error(), "vmnet network attach failed: vmnet network attachments require macOS 26+");
  avf_config_destroy(c);
}
// Does nothing unless a parent test names a network. It then either returns, so that the process
// exits normally, or reports its pid and hangs until it is killed.
TEST(Child, MakeNetwork) {
  const char* name = std::getenv("VZLINK_VMNET_CHILD_NET");
  if (!name) GTEST_SKIP();
  void* c = linux_config(1, 256ull << 20);
  ASSERT_EQ(add_vmnet(c, name, "nat", "10.66.0.1", "255.255.255.0", "02:00:00:00:66:01"), 0) << avf_last_error();
  avf_config_destroy(c);
  if (std::getenv("VZLINK_VMNET_CHILD_HANG")) {
    std::printf("NETWORK-UP %d\n", static_cast<int>(getpid()));
    // Stdout is a pipe here and therefore buffered; without the flush the parent would wait for
    // the line while this process sleeps.
    std::fflush(stdout);
    pause();
  }
}

TEST(InNs, RefusalsCarryTheirTextsAndLeaveNoNetwork) {
  if (!inside()) GTEST_SKIP();
  int rc = 0;
  // The capability is taken from the bounding set as well, because root would otherwise regain it
  // when the binary is executed.
  std::string out = sh("VZLINK_VMNET_CHILD_GATE=1 setpriv --inh-caps=-net_admin --bounding-set=-net_admin /proc/" +
                           std::to_string(getpid()) + "/exe --gtest_filter=Child.Gate",
                       &rc);
  EXPECT_EQ(rc, 0) << out;
  // A skipped test also exits with 0, so the count of passed tests is what shows that Child.Gate
  // ran.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  EXPECT_NE(sh("ip link show gate0", &rc), "");
  EXPECT_NE(rc, 0);

  struct Case {
    const char *name, *gw, *mask, *mac;
    std::string error;
  } cases[] = {
      {"n1", "10.88.0.300", "255.255.255.0", "02:00:00:00:88:01", "invalid vmnet gateway: 10.88.0.300"},
      {"n1", "10.88.0.1", "255.255.0", "02:00:00:00:88:01", "invalid vmnet netmask: 255.255.0"},
      {"n1", "10.88.0.1", "255.0.255.0", "02:00:00:00:88:01", "failed to set vmnet subnet 10.88.0.1/255.0.255.0"},
      {"n1", "10.88.0.0", "255.255.255.0", "02:00:00:00:88:01", "failed to set vmnet subnet 10.88.0.0/255.255.255.0"},
      {"n1", "10.88.0.1", "255.255.255.0", "zz", "invalid MAC address: zz"},
      {"a-name-too-long-1", "10.88.0.1", "255.255.255.0", "02:00:00:00:88:01",
       "failed to create vmnet config for a-name-too-long-1: 1001 (not an interface name)"},
      {"lo", "10.88.0.1", "255.255.255.0", "02:00:00:00:88:01",
       "failed to create vmnet network lo: 1001 (interface lo exists and is not a bridge)"},
      {"nlo", "127.0.0.2", "255.255.255.0", "02:00:00:00:88:01",
       "failed to create vmnet network nlo: 1001 (subnet 127.0.0.0/24 overlaps lo (127.0.0.1))"},
  };
  // One configuration takes all the refused calls and then the valid one, so a refusal must leave
  // it usable.
  void* c = linux_config(1, 256ull << 20);
  for (auto& k : cases) {
    EXPECT_EQ(add_vmnet(c, k.name, "nat", k.gw, k.mask, k.mac), AVF_ERR_NETWORK) << k.error;
    EXPECT_EQ(avf_last_error(), "vmnet network attach failed: " + k.error);
  }
  EXPECT_EQ(sh("ip -o link show type bridge"), "");
  EXPECT_TRUE(dnsmasq_for("n1").empty());
  // The first valid call under that name succeeds.
  EXPECT_EQ(add_vmnet(c, "n1", "nat", "10.88.0.1", "255.255.255.0", "02:00:00:00:88:01"), 0) << avf_last_error();
  avf_config_destroy(c);
  // The configuration is already destroyed, yet the bridge still has its address: the network's
  // life is not tied to the configuration that asked for it.
  EXPECT_NE(sh("ip -o -4 addr show n1").find("10.88.0.1/24"), std::string::npos);
}

// The caller has to destroy vm itself. If creation failed, vm and con are both null.
struct Guest {
  void* vm = nullptr;
  std::unique_ptr<Console> con;
  std::string ip;
};

// Boots a guest on the named network and returns it with its leased address. It checks with EXPECT
// because gtest's ASSERT macros need a function that returns void, so the caller must test con
// before using it.
Guest boot_on(const char* net, const char* mode, const char* gw, const char* mac) {
  Guest g;
  void* c = linux_config(1, 256ull << 20);
  EXPECT_EQ(add_vmnet(c, net, mode, gw, "255.255.255.0", mac), 0) << avf_last_error();
  EXPECT_EQ(avf_config_add_serial_console(c), 0);
  EXPECT_EQ(avf_vm_create(c, &g.vm), 0) << avf_last_error();
  avf_config_destroy(c);
  if (!g.vm) return g;
  g.con = std::make_unique<Console>(g.vm);
  EXPECT_EQ(avf_vm_start(g.vm), 0) << avf_last_error();
  EXPECT_TRUE(g.con->wait_for("READY\n", kBootWait));
  auto lease = g.con->run("ip link set eth0 up; udhcpc -i eth0 -n -q -t 10 -s /etc/udhcpc.script >/dev/null 2>&1; "
                          "ip -4 -o addr show eth0 | awk '{print $4}' | cut -d/ -f1");
  EXPECT_EQ(lease.rc, 0) << lease.out;
  g.ip = lease.out;
  while (!g.ip.empty() && (g.ip.back() == '\n' || g.ip.back() == '\r')) g.ip.pop_back();
  return g;
}

TEST(InNs, GuestsOnOneNetworkGetLeasesAndReachAsTheirModeSays) {
  if (!inside()) GTEST_SKIP();
  // A peer namespace behind a veth, with a listener.
  int rc = 0;
  sh("ip netns add peer && ip link add vpeer0 type veth peer name vpeer1 && ip link set vpeer1 netns peer && "
     "ip addr add 192.168.77.1/24 dev vpeer0 && ip link set vpeer0 up && "
     "ip netns exec peer ip addr add 192.168.77.2/24 dev vpeer1 && ip netns exec peer ip link set vpeer1 up && "
     "ip netns exec peer ip link set lo up && "
     // a way back to the isolated subnet: only the host's rules keep its guests in
     "ip netns exec peer ip route add 10.89.0.0/24 via 192.168.77.1",
     &rc);
  ASSERT_EQ(rc, 0);
  fs::path www = fs::temp_directory_path() / ("vzlink-vmnet-www-" + std::to_string(getpid()));
  fs::create_directories(www);
  std::ofstream(www / "hello.txt") << "from-peer\n";
  // The server runs in the background and its pid goes to a file, by which the end of the test
  // kills it.
  sh("ip netns exec peer python3 -m http.server 8080 --bind 192.168.77.2 --directory " + www.string() +
     " >/dev/null 2>&1 & echo $! > " + (www / "pid").string());

  Guest a = boot_on("n1", "nat", "10.88.0.1", "02:00:00:00:88:0a");
  // Names n1 again, so this guest joins the network the first one brought up.
  Guest b = boot_on("n1", "nat", "10.88.0.1", "02:00:00:00:88:0b");
  Guest iso = boot_on("n2", "isolated", "10.89.0.1", "02:00:00:00:89:0c");
  ASSERT_TRUE(a.con && b.con && iso.con);
  EXPECT_EQ(a.ip.rfind("10.88.0.", 0), 0u) << a.ip;
  EXPECT_EQ(b.ip.rfind("10.88.0.", 0), 0u) << b.ip;
  EXPECT_NE(a.ip, b.ip);
  EXPECT_EQ(iso.ip.rfind("10.89.0.", 0), 0u) << iso.ip;

  EXPECT_EQ(a.con->run("ping -c 1 -W 3 " + b.ip).rc, 0);
  EXPECT_EQ(b.con->run("ping -c 1 -W 3 10.88.0.1").rc, 0);
  // Isolation stops at the host: the guest still reaches its own gateway.
  EXPECT_EQ(iso.con->run("ping -c 1 -W 3 10.89.0.1").rc, 0);

  // Shared reaches the peer through the host; isolated does not, even with a route there.
  const std::string get = "printf 'GET /hello.txt HTTP/1.0\\r\\n\\r\\n' | nc -w 5 192.168.77.2 8080 | tail -n 1";
  EXPECT_EQ(a.con->out(get), "from-peer");
  // Gives the isolated guest a route towards the peer, so that a missing route cannot be why the
  // request fails. An error from ip is ignored.
  iso.con->run("ip route add default via 10.89.0.1 2>/dev/null");
  EXPECT_EQ(iso.con->out(get).find("from-peer"), std::string::npos);

  // The lease file, in the host DHCP service's block format, lists both guests of n1.
  std::string leases = slurp("/var/db/dhcpd_leases");
  // The file writes the address type 1 first and drops leading zeros from each octet, so
  // 02:00:00:00:88:0a becomes 1,2:0:0:0:88:a.
  for (auto& [g, hw] : {std::pair{&a, "1,2:0:0:0:88:a"}, std::pair{&b, "1,2:0:0:0:88:b"}}) {
    std::string block = "{\n\tip_address=" + g->ip + "\n\thw_address=" + hw + "\n\tidentifier=" + hw + "\n\tlease=0x";
    EXPECT_NE(leases.find(block), std::string::npos) << leases;
  }

  // A later configuration naming n1 with another subnet joins n1 as it is.
  void* c = linux_config(1, 256ull << 20);
  EXPECT_EQ(add_vmnet(c, "n1", "isolated", "10.99.0.1", "255.255.255.0", "02:00:00:00:99:01"), 0) << avf_last_error();
  avf_config_destroy(c);
  EXPECT_EQ(sh("ip -o -4 addr show | grep -c 10.99.0"), "0");
  // Still a single DHCP server: joining started no second one.
  EXPECT_EQ(dnsmasq_for("n1").size(), 1u);

  // A stop only asks the guest to power off, so each VM is given time to reach STOPPED before it
  // is destroyed.
  for (Guest* g : {&a, &b, &iso}) {
    avf_vm_stop(g->vm);
    wait_state(g->vm, AVF_STATE_STOPPED, kCommandWait);
    avf_vm_destroy(g->vm);
  }
  sh("kill $(cat " + (www / "pid").string() + ")");
  fs::remove_all(www);
}

TEST(InNs, ANetworkGoesWithItsProcessAndADeadOwnersIsReclaimed) {
  if (!inside()) GTEST_SKIP();
  const std::string self = "/proc/" + std::to_string(getpid()) + "/exe";
  int rc = 0;
  // This child returns from its test and exits normally, which has to take the bridge, the DHCP
  // server and the nftables table with it.
  std::string out = sh("VZLINK_VMNET_CHILD_NET=n3 " + self + " --gtest_filter=Child.MakeNetwork", &rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(sh("ip link show n3", &rc), "");
  EXPECT_NE(rc, 0) << "the bridge outlived its process";
  EXPECT_TRUE(dnsmasq_for("n3").empty());
  EXPECT_EQ(sh("nft list tables | grep -c vzlink_n3"), "0");

  // kill -9: nothing runs at exit, so the next creation under the name reclaims what is left.
  FILE* child = popen(("VZLINK_VMNET_CHILD_NET=n4 VZLINK_VMNET_CHILD_HANG=1 exec " + self +
                       " --gtest_filter=Child.MakeNetwork")
                          .c_str(),
                      "r");
  ASSERT_NE(child, nullptr);
  char line[256] = "";
  // Skips gtest's own output up to the line with the pid. If the child ends first, line holds
  // other text and the check on hung is there to catch it.
  while (fgets(line, sizeof line, child) && std::string(line).rfind("NETWORK-UP ", 0) != 0) {
  }
  const pid_t hung = static_cast<pid_t>(std::atol(line + std::strlen("NETWORK-UP ")));
  ASSERT_GT(hung, 0) << line;
  // Recorded while the owner is alive, so that the server started after the reclaim can be told
  // from this one by its pid.
  auto old = dnsmasq_for("n4");
  // Should the reclaim fail, what the killed owner left must not keep this namespace alive.
  std::shared_ptr<void> guard(nullptr, [&](void*) {
    // A shared_ptr built from nullptr with a deleter still calls the deleter, so this runs on
    // every return from the test, including a failed ASSERT.
    for (pid_t p : old) kill(p, SIGTERM);
  });
  std::string alias = slurp("/sys/class/net/n4/ifalias");
  kill(hung, SIGKILL);
  pclose(child);
  // Asserted only after the child has been killed and waited for, since an early return would
  // leave it hanging.
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(alias.rfind("vzlink-vmnet owner=" + std::to_string(hung) + " start=", 0), 0u) << alias;
  EXPECT_EQ(sh("ip -o link show n4 | wc -l"), "1");  // left behind

  void* c = linux_config(1, 256ull << 20);
  // The dead owner's bridge still holds this name and subnet, so the call can succeed only by
  // dealing with what was left.
  ASSERT_EQ(add_vmnet(c, "n4", "nat", "10.66.0.1", "255.255.255.0", "02:00:00:00:66:02"), 0) << avf_last_error();
  avf_config_destroy(c);
  // Done when exactly one server is left and it is not the old one.
  EXPECT_TRUE(wait_until([&] {
    auto now = dnsmasq_for("n4");
    return now.size() == 1 && now[0] != old[0];
  }));
  // The alias must now name this process as the owner in place of the killed one.
  EXPECT_EQ(slurp("/sys/class/net/n4/ifalias").rfind("vzlink-vmnet owner=" + std::to_string(getpid()) + " ", 0), 0u);
}

}  // namespace
