#pragma once
// Virtual-network settings of Apple VMs and finding a guest's address from outside it: the
// host's DHCP lease file, `arp -an`, console text, and TCP probes.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "result.hpp"

namespace kel_ctrl::driver::apple_virt {

// Where the host's DHCP service records its leases.
inline constexpr std::string_view kDhcpLeasesPath = "/var/db/dhcpd_leases";

enum class VirtualNetworkMode { Nat, Isolated };

// The mode a variable's value names ("nat" when empty); `variable` names it in the refusal.
Result<VirtualNetworkMode> virtual_network_mode_from_env(std::string_view value, std::string_view variable);

struct VirtualNetworkConfig {
  std::string name;
  VirtualNetworkMode mode = VirtualNetworkMode::Nat;
  std::string address = "10.88.0.1";
  std::string netmask = "255.255.255.0";
  std::string dhcp_start = "10.88.0.100";
  std::string dhcp_end = "10.88.0.254";
  bool operator==(const VirtualNetworkConfig&) const = default;
};

// The older variable names, read when the TOVU_VIRT_NETWORK... form is unset.
struct VirtualNetworkVarNames {
  std::string_view name, mode, address, netmask, dhcp_start, dhcp_end;
};
inline constexpr VirtualNetworkVarNames kAppleVirtNetworkVars{
    "TOVU_APPLE_VIRT_NETWORK",         "TOVU_APPLE_VIRT_NETWORK_MODE",       "TOVU_APPLE_VIRT_NETWORK_ADDRESS",
    "TOVU_APPLE_VIRT_NETWORK_NETMASK", "TOVU_APPLE_VIRT_NETWORK_DHCP_START", "TOVU_APPLE_VIRT_NETWORK_DHCP_END"};

Result<std::optional<VirtualNetworkConfig>> configured_virtual_network(const VirtualNetworkVarNames& older);
Result<void> validate_virtual_network_name(std::string_view name, std::string_view variable);

// The host's address as the guest sees it.
std::optional<boost::asio::ip::address> host_gateway_for_guest_ip(const boost::asio::ip::address& guest);

// True when a TCP connection opens within 800 ms.
boost::asio::awaitable<bool> tcp_probe(boost::asio::ip::address address, std::uint16_t port);

struct MacOsDhcpLease {
  std::optional<std::string> hw_address;  // normalised
  std::uint64_t expiry = 0;
  boost::asio::ip::address_v4 ip;
  bool operator==(const MacOsDhcpLease&) const = default;
};

std::vector<MacOsDhcpLease> parse_macos_dhcpd_leases(std::string_view text);
// Newest expiry first; an unreadable file is no leases.
boost::asio::awaitable<std::vector<MacOsDhcpLease>> current_dhcp_leases();
boost::asio::awaitable<std::optional<boost::asio::ip::address_v4>> refresh_guest_ip_for_sandbox(std::string sandbox_id);

struct LeaseSample {
  std::string ip;
  std::string hw_address;
  std::uint64_t expiry = 0;
  bool operator==(const LeaseSample&) const = default;
};
boost::asio::awaitable<std::vector<LeaseSample>> lease_sample_for_sandbox(std::string sandbox_id);

struct HostDiscoveryCandidates {
  std::vector<boost::asio::ip::address> ordered;
  std::vector<boost::asio::ip::address> strong;
  std::size_t mac_matched = 0;
  std::size_t renewed = 0;
};
HostDiscoveryCandidates host_discovery_candidates_for_guest(
    const std::vector<MacOsDhcpLease>& leases, const std::map<boost::asio::ip::address_v4, std::uint64_t>& baseline,
    std::string_view guest_mac);

std::vector<boost::asio::ip::address_v4> arp_candidate_addresses(std::string_view arp_output);
std::optional<boost::asio::ip::address_v4> scan_first_nonlocal_ipv4(std::string_view text);

}  // namespace kel_ctrl::driver::apple_virt
