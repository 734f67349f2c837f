/*
 * Reads the virtual-network settings from environment variables and gathers evidence of a guest's
 * address. Lease text is parsed into entries, sorted by expiry and then filtered by the MAC
 * derived from the sandbox id, or ranked into candidates against an earlier snapshot of expiries.
 * Separate parsers pull IPv4 addresses from arp output and free text, and a timed TCP connect
 * tells whether an address answers. Lease matching relies on both sides having gone through
 * normalize_mac_address.
 */
#include "driver/apple_virt/guest_network.hpp"

#include <stdlib.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "driver/apple_virt/guest_mac_disk.hpp"
#include "runtime/blocking.hpp"
#include "utils/text.hpp"
#include "utils/read_file.hpp"
#include "utils/unicode_text.hpp"

namespace kel_ctrl::driver::apple_virt {
namespace {

namespace asio = boost::asio;
using asio::ip::address;
using asio::ip::address_v4;

constexpr auto kProbeTimeout = std::chrono::milliseconds(800);
// The cap holds for each candidate list on its own; push_unique drops further addresses silently.
constexpr std::size_t kMaxCandidates = 16;

// Unset or not valid UTF-8 counts as unset.
std::optional<std::string> env(std::string_view name) {
  // The copy into a string supplies the terminating null that getenv needs and a string_view does
  // not promise.
  const char* v = ::getenv(std::string(name).c_str());
  if (!v || !utils::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// The first form, else the older one; the variable's name comes along.
std::optional<std::pair<std::string, std::string_view>> env_either(std::string_view first, std::string_view older) {
  // A variable set to empty text still counts as set, so it hides the older one.
  if (auto v = env(first)) return std::pair{*v, first};
  if (auto v = env(older)) return std::pair{*v, older};
  return std::nullopt;
}

std::optional<address_v4> parse_v4(std::string_view text) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address_v4(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

// The derived address takes the same canonical form as the lease entries it is compared with.
std::string sandbox_mac(std::string_view sandbox_id) {
  const std::string mac = deterministic_apple_virt_guest_mac(sandbox_id);
  return normalize_mac_address(mac).value_or(mac);
}

bool same_mac(const std::optional<std::string>& hw, std::string_view mac) {
  return hw && utils::iequals_ascii(*hw, mac);
}

// `appended` is only ever set to true, so the caller must start it at false. A duplicate or a full
// list leaves it untouched.
void push_unique(std::vector<address>& list, const address& a, bool* appended = nullptr) {
  if (list.size() >= kMaxCandidates || std::find(list.begin(), list.end(), a) != list.end()) return;
  list.push_back(a);
  if (appended) *appended = true;
}

}  // namespace

// Case and surrounding space do not matter: " NAT " is Nat. The refusal quotes the trimmed,
// lower-cased text.
Result<VirtualNetworkMode> virtual_network_mode_from_env(std::string_view value, std::string_view variable) {
  const std::string v = utils::lower_ascii(utils::trim_unicode_space(value));
  if (v.empty() || v == "nat") return VirtualNetworkMode::Nat;
  if (v == "isolated") return VirtualNetworkMode::Isolated;
  return std::unexpected(AppError::sandbox_creation_failed(
      fmt::format("Unsupported {} value '{}'. Expected 'nat' or 'isolated'.", variable, v)));
}

Result<void> validate_virtual_network_name(std::string_view name, std::string_view variable) {
  const bool ok_chars = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
  // all_of is true for an empty name, hence the separate test. The length is in bytes: 63 pass, 64
  // are refused.
  if (name.empty() || name.size() > 63 || !ok_chars) {
    return std::unexpected(AppError::sandbox_creation_failed(
        fmt::format("Invalid {} value '{}'. Use 1-63 ASCII letters, digits, '.', '_' or '-'.", variable, name)));
  }
  return ok();
}

// An empty optional means that no network is configured, which is not an error. A bad name or mode
// is one, and its message names the variable the value came from.
Result<std::optional<VirtualNetworkConfig>> configured_virtual_network(const VirtualNetworkVarNames& older) {
  auto name = env_either("TOVU_VIRT_NETWORK", older.name);
  if (!name) return std::optional<VirtualNetworkConfig>();
  VirtualNetworkConfig cfg;
  cfg.name = std::string(utils::trim_unicode_space(name->first));
  // A blank name turns the network off, even when the older variable holds a name, because
  // env_either has already settled on the first.
  if (cfg.name.empty()) return std::optional<VirtualNetworkConfig>();
  if (auto v = validate_virtual_network_name(cfg.name, name->second); !v) return std::unexpected(std::move(v).error());
  auto mode_text = env_either("TOVU_VIRT_NETWORK_MODE", older.mode);
  auto mode = virtual_network_mode_from_env(mode_text ? mode_text->first : "nat",
                                                  mode_text ? mode_text->second : std::string_view("TOVU_VIRT_NETWORK_MODE"));
  if (!mode) return std::unexpected(std::move(mode).error());
  cfg.mode = *mode;
  // An unset variable leaves the default from VirtualNetworkConfig in place. A set one replaces it
  // as it is, without trimming or parsing, even when empty.
  auto take = [](std::string& field, std::string_view first, std::string_view old) {
    if (auto v = env_either(first, old)) field = v->first;
  };
  take(cfg.address, "TOVU_VIRT_NETWORK_ADDRESS", older.address);
  take(cfg.netmask, "TOVU_VIRT_NETWORK_NETMASK", older.netmask);
  take(cfg.dhcp_start, "TOVU_VIRT_NETWORK_DHCP_START", older.dhcp_start);
  take(cfg.dhcp_end, "TOVU_VIRT_NETWORK_DHCP_END", older.dhcp_end);
  return std::optional<VirtualNetworkConfig>(std::move(cfg));
}

std::optional<address> host_gateway_for_guest_ip(const address& guest) {
  // The older name first here; a value that is not an address falls through to the rule below.
  std::optional<std::string> value = env("TOVU_APPLE_VIRT_NETWORK_ADDRESS");
  // env gives nothing both for an unset variable and for one that is not UTF-8. The direct getenv
  // tells them apart, so the newer name is read only when the older is truly unset.
  if (!value && !::getenv("TOVU_APPLE_VIRT_NETWORK_ADDRESS")) value = env("TOVU_VIRT_NETWORK_ADDRESS");
  if (value) {
    if (auto a = parse_v4(*value)) return address(*a);
  }
  if (guest.is_v4()) {
    auto bytes = guest.to_v4().to_bytes();
    bytes[3] = 1;
    return address(address_v4(bytes));
  }
  return std::nullopt;
}

asio::awaitable<bool> tcp_probe(address addr, std::uint16_t port) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  asio::steady_timer timer(ex, kProbeTimeout);
  // The connect and the timer race, and the one that finishes first cancels the other. as_tuple
  // turns errors into values; without it a refused connection would throw, which the || operator
  // does not count as finished, and the probe would wait out the timer.
  auto result = co_await (socket.async_connect({addr, port}, asio::as_tuple(asio::use_awaitable)) ||
                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Index 0 is the connect, so anything else means that time ran out.
  if (result.index() != 0) co_return false;
  auto [ec] = std::get<0>(result);
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return !ec;
}

// Walks the text line by line, collecting the fields of a {...} block in any order and emitting an
// entry at "}". Unknown lines are skipped, and a last line without a newline is still read.
std::vector<MacOsDhcpLease> parse_macos_dhcpd_leases(std::string_view text) {
  std::vector<MacOsDhcpLease> out;
  std::optional<std::string> hw;
  bool have_ip = false, have_expiry = false;
  address_v4 ip;
  std::uint64_t expiry = 0;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = utils::trim_unicode_space(line);
    if (line == "{") {
      // Clearing happens at the opening brace, so a block that lacks a field does not inherit it
      // from the block before.
      hw.reset();
      have_ip = have_expiry = false;
    } else if (line == "}") {
      // A block without a valid IPv4 address is dropped. One without a readable expiry gets 0,
      // which sorts last.
      if (have_ip) out.push_back({hw, have_expiry ? expiry : 0, ip});
    } else if (line.starts_with("ip_address=")) {
      auto a = parse_v4(line.substr(11));
      have_ip = a.has_value();
      if (a) ip = *a;
    } else if (line.starts_with("hw_address=")) {
      // An unreadable MAC leaves this empty; the entry is kept but same_mac never matches it.
      hw = normalize_mac_address(line.substr(11));
    } else if (line.starts_with("lease=0x")) {
      // The prefix with its "0x" is cut off first, as parse_hex_u64 takes bare digits:
      // "lease=0x65f0" gives 26096.
      auto v = parse_hex_u64(line.substr(8));
      have_expiry = v.has_value();
      if (v) expiry = *v;
    }
  }
  return out;
}

asio::awaitable<std::vector<MacOsDhcpLease>> current_dhcp_leases() {
  // The file is read on the shared pool, so the coroutine's own thread is not held up by the disk.
  auto text = co_await runtime::blocking(runtime::shared_pool(), [] { return utils::read_file_bytes(kDhcpLeasesPath); });
  if (!text || !utils::is_valid_utf8(*text)) co_return std::vector<MacOsDhcpLease>{};
  auto leases = parse_macos_dhcpd_leases(*text);
  // The sort is stable, so leases with equal expiry keep their order in the file.
  std::stable_sort(leases.begin(), leases.end(), [](const auto& a, const auto& b) { return a.expiry > b.expiry; });
  co_return leases;
}

// The leases come sorted, so the first match is the one with the latest expiry. The id is taken by
// value because the body starts only when awaited, when a caller's temporary may be gone.
asio::awaitable<std::optional<address_v4>> refresh_guest_ip_for_sandbox(std::string sandbox_id) {
  const std::string mac = sandbox_mac(sandbox_id);
  auto leases = co_await current_dhcp_leases();
  for (const auto& l : leases)
    if (same_mac(l.hw_address, mac)) co_return l.ip;
  co_return std::nullopt;
}

asio::awaitable<std::vector<LeaseSample>> lease_sample_for_sandbox(std::string sandbox_id) {
  const std::string mac = sandbox_mac(sandbox_id);
  auto leases = co_await current_dhcp_leases();
  std::vector<LeaseSample> out;
  for (const auto& l : leases) {
    // At most four matches are returned, latest expiry first; the same address may appear more
    // than once.
    if (out.size() == 4) break;
    if (same_mac(l.hw_address, mac)) out.push_back({l.ip.to_string(), *l.hw_address, l.expiry});
  }
  co_return out;
}

// Ranks addresses in three passes: leases with the guest's MAC, leases renewed since the baseline,
// then the rest. The first mac_matched entries of `ordered` come from the first pass and the next
// `renewed` entries from the second. `strong` receives the same pushes in those two passes, so it
// equals that leading part of `ordered`.
HostDiscoveryCandidates host_discovery_candidates_for_guest(const std::vector<MacOsDhcpLease>& leases,
                                                            const std::map<address_v4, std::uint64_t>& baseline,
                                                            std::string_view guest_mac) {
  const std::string mac = normalize_mac_address(guest_mac).value_or(utils::lower_ascii(utils::trim_unicode_space(guest_mac)));
  HostDiscoveryCandidates c;
  for (const auto& l : leases) {
    if (!same_mac(l.hw_address, mac)) continue;
    bool appended = false;
    push_unique(c.ordered, address(l.ip), &appended);
    if (appended) ++c.mac_matched;
    push_unique(c.strong, address(l.ip));
  }
  for (const auto& l : leases) {
    auto it = baseline.find(l.ip);
    const std::uint64_t before = it == baseline.end() ? 0 : it->second;
    // With a baseline of 100 for an address, an expiry of 160 counts as renewed and 100 does not.
    // An address missing from the baseline counts from 0, so any non-zero expiry is new.
    if (l.expiry <= before) continue;
    bool appended = false;
    push_unique(c.ordered, address(l.ip), &appended);
    // An address already added for its MAC is not appended again, so it does not count here.
    if (appended) ++c.renewed;
    push_unique(c.strong, address(l.ip));
  }
  for (const auto& l : leases) {
    if (c.ordered.size() >= kMaxCandidates) break;
    push_unique(c.ordered, address(l.ip));
  }
  return c;
}

std::vector<address_v4> arp_candidate_addresses(std::string_view out) {
  std::vector<address_v4> found;
  while (!out.empty()) {
    auto nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto open = line.find('(');
    if (open == std::string_view::npos) continue;
    auto close = line.find(')', open + 1);
    if (close == std::string_view::npos) continue;
    if (auto a = parse_v4(line.substr(open + 1, close - open - 1))) found.push_back(*a);
  }
  return found;
}

std::optional<address_v4> scan_first_nonlocal_ipv4(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto is_piece = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
    while (i < text.size() && !is_piece(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && is_piece(text[j])) ++j;
    std::string_view piece = text.substr(i, j - i);
    i = j;
    // Exactly three dots are needed, so a version such as "1.2.3" is skipped, and so is an address
    // with a full stop right after it.
    if (std::count(piece.begin(), piece.end(), '.') != 3) continue;
    auto a = parse_v4(piece);
    if (!a) continue;
    const auto b = a->to_bytes();
    if (b[0] == 127 || b[0] == 255 || a->to_uint() == 0 || (b[0] == 169 && b[1] == 254)) continue;
    return a;
  }
  return std::nullopt;
}

}  // namespace kel_ctrl::driver::apple_virt
