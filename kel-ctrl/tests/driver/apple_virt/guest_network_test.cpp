// Virtual-network settings, the lease file and address scanners, and, inside tools/guest-net,
// a real dnsmasq handing a sandbox's MAC a lease that the lookups find.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "driver/apple_virt/guest_mac_disk.hpp"
#include "driver/apple_virt/guest_network.hpp"
#include "driver/apple_virt/guest_images.hpp"
#include "support/run_awaitable.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::test {
namespace {

namespace fs = std::filesystem;
namespace av = driver::apple_virt;
using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v4;

// Each call gets a fresh io_context that ends with the call, so no handler left over from one
// operation can run during the next. The caller gets a plain value and can use it straight in an
// EXPECT.
template <class T>
T run(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  return run_awaitable(io, std::move(op));
}

// Every network variable unset for the test's scope.
struct CleanNetworkEnv {
  // The entries are held by pointer, so a growing vector moves the pointers and not the guards
  // themselves.
  std::vector<std::unique_ptr<ScopedEnv>> vars;
  CleanNetworkEnv() {
    // Both prefixes are cleared because the settings are read from either spelling; a single one
    // left over from the developer's shell would change what the tests get.
    for (const char* n : {"TOVU_VIRT_NETWORK", "TOVU_VIRT_NETWORK_MODE", "TOVU_VIRT_NETWORK_ADDRESS", "TOVU_VIRT_NETWORK_NETMASK",
                          "TOVU_VIRT_NETWORK_DHCP_START", "TOVU_VIRT_NETWORK_DHCP_END", "TOVU_APPLE_VIRT_NETWORK",
                          "TOVU_APPLE_VIRT_NETWORK_MODE", "TOVU_APPLE_VIRT_NETWORK_ADDRESS", "TOVU_APPLE_VIRT_NETWORK_NETMASK",
                          "TOVU_APPLE_VIRT_NETWORK_DHCP_START", "TOVU_APPLE_VIRT_NETWORK_DHCP_END"}) {
      vars.push_back(std::make_unique<ScopedEnv>(n, nullptr));
    }
  }
};

TEST(VirtualNetwork, SettingsFromEnvironment) {
  CleanNetworkEnv clean;
  // This is 64 letters, one more than the 63 a name may have. The table keeps its c_str(), so the
  // string has to outlive the table.
  static const std::string kLongName(64, 'a');
  using Vars = std::vector<std::pair<const char*, const char*>>;
  struct Case {
    Vars vars;
    // Empty in two kinds of row: where no network is configured, and where the call must fail and
    // this field is not looked at.
    std::optional<av::VirtualNetworkConfig> want;
    // If not empty, the call must fail and its text must contain this part.
    std::string error;
  };
  av::VirtualNetworkConfig base{.name = "net1"};
  // Applies an edit to a copy of `base`, so a row names only the fields that differ from the
  // defaults.
  auto with = [&](auto f) {
    auto c = base;
    f(c);
    return c;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt, ""},
      {{{"TOVU_VIRT_NETWORK", "  "}, {"TOVU_APPLE_VIRT_NETWORK", "x"}, {"TOVU_VIRT_NETWORK_MODE", "bad"}}, std::nullopt, ""},
      {{{"TOVU_APPLE_VIRT_NETWORK", " my net "}}, std::nullopt,
       "Invalid TOVU_APPLE_VIRT_NETWORK value 'my net'. Use 1-63 ASCII letters, digits, '.', '_' or '-'."},
      {{{"TOVU_VIRT_NETWORK", "net1"}}, base, ""},
      {{{"TOVU_VIRT_NETWORK", "net1"}, {"TOVU_APPLE_VIRT_NETWORK_MODE", "  Isolated "}},
       with([](auto& c) { c.mode = av::VirtualNetworkMode::Isolated; }), ""},
      {{{"TOVU_VIRT_NETWORK", "net1"}, {"TOVU_VIRT_NETWORK_MODE", "bridged"}}, std::nullopt,
       "Unsupported TOVU_VIRT_NETWORK_MODE value 'bridged'. Expected 'nat' or 'isolated'."},
      {{{"TOVU_VIRT_NETWORK", kLongName.c_str()}}, std::nullopt, "Invalid TOVU_VIRT_NETWORK value"},
      {{{"TOVU_VIRT_NETWORK", "net1"}, {"TOVU_APPLE_VIRT_NETWORK_ADDRESS", " 10.1.0.1"}, {"TOVU_VIRT_NETWORK_DHCP_END", "x"}},
       with([](auto& c) { c.address = " 10.1.0.1"; c.dhcp_end = "x"; }), ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Lives for one pass of the loop, so a row's variables are gone again before the next row sets
    // its own.
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (auto [k, v] : cases[i].vars) set.push_back(std::make_unique<ScopedEnv>(k, v));
    auto got = av::configured_virtual_network(av::kAppleVirtNetworkVars);
    if (!cases[i].error.empty()) {
      ASSERT_FALSE(got) << i;
      EXPECT_NE(got.error().text().find(cases[i].error), std::string::npos) << i << ": " << got.error().text();
    } else {
      ASSERT_TRUE(got) << i << ": " << got.error().message();
      EXPECT_EQ(*got, cases[i].want) << i;
    }
  }
  // The longest name that passes, the other side of the limit from kLongName.
  EXPECT_TRUE(av::validate_virtual_network_name(std::string(63, 'a'), "V"));
}

TEST(VirtualNetwork, HostGateway) {
  CleanNetworkEnv clean;
  // With no address configured, the gateway is the guest's own address with the last octet set to
  // 1.
  EXPECT_EQ(av::host_gateway_for_guest_ip(make_address("192.168.64.9")), make_address("192.168.64.1"));
  EXPECT_EQ(av::host_gateway_for_guest_ip(make_address("fe80::2")), std::nullopt);
  {
    ScopedEnv bad("TOVU_APPLE_VIRT_NETWORK_ADDRESS", "not-an-address");
    ScopedEnv newer("TOVU_VIRT_NETWORK_ADDRESS", "10.9.9.9");
    EXPECT_EQ(av::host_gateway_for_guest_ip(make_address("10.0.0.5")), make_address("10.0.0.1"));
  }
  // A valid configured address is used whatever the guest's address is, so even an IPv6 guest gets
  // a gateway now.
  ScopedEnv newer("TOVU_VIRT_NETWORK_ADDRESS", "10.88.0.1");
  EXPECT_EQ(av::host_gateway_for_guest_ip(make_address("fe80::2")), make_address("10.88.0.1"));
}

TEST(DhcpLeases, ParseBlocks) {
  // The blocks differ in line ends and indentation on purpose. Each spoils one field at most in a
  // way that matters, to show which faults drop a lease and which only blank a field.
  const std::string text =
      "{\r\n\tname=a\n\tip_address=192.168.64.2\n\thw_address=1,2:ba:78:16:bf:8f\n\tlease=0x10\n}\n"
      "{\n ip_address=192.168.64.3\n hw_address=1,2:BA:78:16:BF:8F\n lease=0xzz\n}\n"
      "{\n ip_address=not-ip\n lease=0x20\n}\n"
      "{\n ip_address=192.168.64.4\n hw_address=junk\n lease=0x+FFFFFFFFFFFFFFFF\n}\n"
      "{\n ip_address=192.168.64.5\n lease=0x10000000000000000\n}\n"
      "garbage line\n";
  auto leases = av::parse_macos_dhcpd_leases(text);
  // Five blocks give four leases: the one with "not-ip" is dropped, and the line outside the
  // blocks adds nothing.
  ASSERT_EQ(leases.size(), 4u);
  // The leading "1," is cut off and the one-digit octet "2" is padded to "02", so the result
  // compares equal to a MAC in the usual form.
  EXPECT_EQ(leases[0], (av::MacOsDhcpLease{"02:ba:78:16:bf:8f", 0x10, make_address_v4("192.168.64.2")}));
  EXPECT_EQ(leases[1], (av::MacOsDhcpLease{"02:ba:78:16:bf:8f", 0, make_address_v4("192.168.64.3")}));
  // A junk MAC leaves the lease in place without one. The plus sign after 0x is accepted, and
  // sixteen F digits are the largest 64-bit value.
  EXPECT_EQ(leases[2], (av::MacOsDhcpLease{std::nullopt, 0xFFFFFFFFFFFFFFFFull, make_address_v4("192.168.64.4")}));
  // One digit more, 2^64, does not fit and counts as expiry 0 instead of wrapping or dropping the
  // lease.
  EXPECT_EQ(leases[3].expiry, 0u);
}

std::vector<av::MacOsDhcpLease> numbered(int n, std::uint64_t expiry) {
  std::vector<av::MacOsDhcpLease> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({fmt::format("02:00:00:00:00:{:02x}", i), expiry, make_address_v4(fmt::format("10.0.0.{}", i + 1))});
  }
  return out;
}

TEST(DiscoveryCandidates, MacRenewalAndFill) {
  auto leases = numbered(20, 0x50);
  // A baseline with the same expiry for each address, so that no lease counts as renewed.
  std::map<address_v4, std::uint64_t> same;
  for (const auto& l : leases) same[l.ip] = l.expiry;
  auto none = av::host_discovery_candidates_for_guest(leases, same, "02:11:11:11:11:11");
  // The 20 leases are cut to 16, kept in the order of the input.
  ASSERT_EQ(none.ordered.size(), 16u);
  EXPECT_EQ(none.ordered.front(), make_address("10.0.0.1"));
  EXPECT_EQ(none.ordered.back(), make_address("10.0.0.16"));
  EXPECT_TRUE(none.strong.empty());
  EXPECT_EQ(none.mac_matched + none.renewed, 0u);

  // An address absent from the baseline counts as renewed, so all 20 would qualify; the cap of 16
  // holds for the strong list too.
  auto fresh = av::host_discovery_candidates_for_guest(leases, {}, "02:11:11:11:11:11");
  EXPECT_EQ(fresh.renewed, 16u);
  EXPECT_EQ(fresh.strong.size(), 16u);

  // The guest's own lease (upper-case MAC) first, then a renewal; an unchanged expiry is not one.
  leases[7].hw_address = "02:aa:bb:cc:dd:ee";
  same[leases[3].ip] = 0x40;
  auto mixed = av::host_discovery_candidates_for_guest(leases, same, " 02:AA:BB:CC:DD:EE ");
  EXPECT_EQ(mixed.mac_matched, 1u);
  EXPECT_EQ(mixed.renewed, 1u);
  // The MAC match leads although its lease comes later in the input than the renewed one.
  EXPECT_EQ(mixed.strong, (std::vector<address>{make_address("10.0.0.8"), make_address("10.0.0.4")}));
  EXPECT_EQ(mixed.ordered[0], make_address("10.0.0.8"));
  EXPECT_EQ(mixed.ordered[1], make_address("10.0.0.4"));
  // After the strong candidates the fill starts again from the first lease.
  EXPECT_EQ(mixed.ordered[2], make_address("10.0.0.1"));
  EXPECT_EQ(av::host_discovery_candidates_for_guest({}, {}, "x").ordered.size(), 0u);
}

TEST(AddressScanners, ArpAndConsoleText) {
  EXPECT_EQ(av::arp_candidate_addresses("? (192.168.64.5) at 02:.. [ether] on br\r\nno parens\n? (bad) at x\nx (10.0.0.1)\n"),
            (std::vector<address_v4>{make_address_v4("192.168.64.5"), make_address_v4("10.0.0.1")}));
  // Loopback and link-local addresses are passed over, since neither can be the guest's address on
  // the network.
  EXPECT_EQ(av::scan_first_nonlocal_ipv4("lo 127.0.0.1 ll 169.254.3.4 eth 192.168.64.9"), make_address_v4("192.168.64.9"));
  EXPECT_EQ(av::scan_first_nonlocal_ipv4("inet 10.0.0.5/24 brd"), make_address_v4("10.0.0.5"));
  // Five dotted numbers are not read as a shorter address inside them: 1.2.3.4.5 does not give
  // 1.2.3.4.
  EXPECT_EQ(av::scan_first_nonlocal_ipv4("0.0.0.0 255.1.1.1 1.2.3 1.2.3.4.5 999.1.1.1"), std::nullopt);
}

TEST(TcpProbe, ListenerAndClosedPort) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the kernel picks a free one at bind; getsockname then reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  // No accept is needed: the kernel completes the handshake for connections waiting in the
  // backlog.
  ASSERT_EQ(::listen(fd, 4), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const auto port = ntohs(a.sin_port);
  EXPECT_TRUE(run(av::tcp_probe(make_address("127.0.0.1"), port)));
  ::close(fd);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(av::tcp_probe(make_address("127.0.0.1"), port)));
  // A refused connection has to be reported at once. The same 700 ms is the lower bound for the
  // silent address in in_guest_net, which tells refusal and time-out apart.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));
}

// Inside tools/guest-net: a client namespace on the bridge takes a lease with a sandbox's MAC.
void in_guest_net() {
  const std::string id = "sb-lease-1";
  // The lookups below are given only the sandbox id, so the client has to use the MAC derived from
  // that id to be found.
  const std::string mac = av::deterministic_apple_virt_guest_mac(id);
  TempDir t;
  const auto script = t.path() / "udhcpc.sh";
  // udhcpc passes the event as $1 and the lease in environment variables. On the second run the
  // address is already on the interface and adding it fails, which `exit 0` keeps out of the
  // result.
  std::ofstream(script) << "#!/bin/sh\n[ \"$1\" = bound ] && ip addr add $ip/$mask dev $interface\nexit 0\n";
  fs::permissions(script, fs::perms(0755));
  // One end of the veth pair joins the bridge, the other goes into the namespace. The MAC is set
  // before the link comes up, so the first DHCP request already carries it.
  const std::string setup = fmt::format(
      "ip netns add cl && ip link add vh type veth peer name vc && ip link set vh master tovvm0 up && "
      "ip link set vc netns cl && ip netns exec cl ip link set vc address {} && ip netns exec cl ip link set vc up",
      mac);
  ASSERT_EQ(std::system(setup.c_str()), 0);
  // With -q the client exits once it has a lease, and with -n it fails if ten tries one second
  // apart bring none, so the exit status tells the outcome.
  const std::string dhcp = fmt::format("ip netns exec cl busybox udhcpc -i vc -f -q -n -t 10 -T 1 -s '{}' >/dev/null 2>&1",
                                       script.string());
  // Polls for about 10 seconds, 100 times 100 ms, as the lease file may lag behind the client.
  // Passing an earlier expiry makes it wait for a renewal instead of returning the old entry.
  auto wait_for_lease = [&](std::uint64_t newer_than) -> std::optional<av::MacOsDhcpLease> {
    for (int i = 0; i < 100; ++i) {
      auto leases = run(av::current_dhcp_leases());
      for (const auto& l : leases)
        if (l.hw_address == mac && l.expiry > newer_than) return l;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
  };
  ASSERT_EQ(std::system(dhcp.c_str()), 0);
  auto lease = wait_for_lease(0);
  ASSERT_TRUE(lease) << read_text(std::string(av::kDhcpLeasesPath));
  EXPECT_EQ(run(av::refresh_guest_ip_for_sandbox(id)), lease->ip);
  auto sample = run(av::lease_sample_for_sandbox(id));
  ASSERT_EQ(sample.size(), 1u);
  EXPECT_EQ(sample[0].hw_address, mac);
  EXPECT_EQ(run(av::refresh_guest_ip_for_sandbox("sb-other")), std::nullopt);

  // A renewal moves the expiry past the sample taken before it.
  std::map<address_v4, std::uint64_t> baseline;
  for (const auto& l : run(av::current_dhcp_leases())) baseline[l.ip] = l.expiry;
  // Expiries are whole seconds, so the second request must come more than one second later for its
  // expiry to be higher.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(std::system(dhcp.c_str()), 0);
  ASSERT_TRUE(wait_for_lease(lease->expiry));
  // This MAC belongs to no lease, so the address can become a strong candidate only through its
  // renewal.
  auto cands = av::host_discovery_candidates_for_guest(run(av::current_dhcp_leases()), baseline, "02:00:00:00:00:01");
  EXPECT_EQ(cands.renewed, 1u);
  EXPECT_EQ(cands.strong, std::vector<address>{address(lease->ip)});

  const auto arp_out = t.path() / "arp.txt";
  ASSERT_EQ(std::system(fmt::format("arp -an > '{}'", arp_out.string()).c_str()), 0);
  const auto listed = av::arp_candidate_addresses(read_text(arp_out));
  EXPECT_NE(std::find(listed.begin(), listed.end(), lease->ip), listed.end()) << read_text(arp_out);

  // Nobody answers at this bridge address: the probe gives up at its time-out.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(av::tcp_probe(make_address("192.168.64.250"), 22)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));
  // Deleting the namespace destroys `vc`, and a veth end takes its peer with it, so `vh` leaves
  // the bridge too.
  std::system("ip netns del cl");
}

// The body is a void function because the ASSERT macros return from it without a value.
TEST(InGuestNet, RealDhcpLeasesArpAndProbes) { run_in_guest_net(in_guest_net, false); }

}  // namespace
}  // namespace kel_ctrl::test
