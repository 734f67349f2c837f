#pragma once
// The daemon's command line and the settings resolved from it.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tovvmd {

// Build settings: where the cloud control plane and its auth server live by default.
#ifndef TOVVMD_DEFAULT_CLOUD_URL
#define TOVVMD_DEFAULT_CLOUD_URL "https://cloud.tovu.dev"
#endif
#ifndef TOVVMD_DEFAULT_AUTH_URL
#define TOVVMD_DEFAULT_AUTH_URL "https://auth.tovu.dev"
#endif
inline constexpr const char* kDefaultCloudUrl = TOVVMD_DEFAULT_CLOUD_URL;
inline constexpr const char* kDefaultAuthUrl = TOVVMD_DEFAULT_AUTH_URL;
inline constexpr std::uint16_t kDefaultApiPort = 34099;

struct Args {
  std::uint16_t api_port = kDefaultApiPort;
  std::optional<std::string> msb_host;
  std::optional<std::string> cloud_url;
  std::optional<std::string> auth_url;
  std::optional<std::string> relay;
  std::optional<std::string> name;
  std::optional<std::string> backend_id;
  bool disable_network_agent = false;
  std::string network_node_kind = "dev_machine";  // "cloud_host" or "dev_machine"
  std::optional<std::string> network_node_ip;
  std::vector<std::string> network_cidrs;
  std::optional<std::string> network_endpoint_url;
  std::uint64_t network_interval_secs = 10;

  bool operator==(const Args&) const = default;
};

// The process should end: 0 after --help (output goes to standard output), 2 after a
// command-line error (output goes to standard error).
struct ParseExit {
  int code;
  std::string output;
};

// argv[0] is the program path.
std::variant<Args, ParseExit> parse_args(int argc, const char* const* argv);

std::string resolve_cloud_url(const Args& args);
std::string resolve_auth_url(const Args& args);
std::string resolve_msb_host(const Args& args);

// --relay, else TOVU_RELAY_URL; empty means none (an empty --relay does not fall back).
std::optional<std::string> resolve_relay_url(const Args& args);
// --name, else HOSTNAME, else HOST (the first present source wins), "tovvmd" when empty.
std::string resolve_display_name(const Args& args);

}  // namespace tovvmd
