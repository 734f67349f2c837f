#pragma once
// The network agent: makes this machine a node of the user's cloud networks, publishes local
// sandbox services through tunnel servers, dials remote ones through local sidecars, and keeps
// member guests' /etc/hosts in line. One reconcile pass and one node heartbeat per period.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "auth/auth.hpp"
#include "cli/shutdown_signal.hpp"
#include "result.hpp"
#include "runtime/abortable.hpp"
#include "sandbox/manager.hpp"
#include "tov_proxy/server.hpp"

namespace kel_ctrl::cli {

struct NetworkAgentArgs {
  std::string node_kind = "dev_machine";
  std::vector<std::string> advertised_cidrs;
  std::string listen_host = "0.0.0.0";
  std::optional<std::string> node_id;
  std::optional<std::string> display_name;
  std::optional<std::string> wireguard_public_key;
  std::optional<std::string> node_ip;
  std::optional<std::string> endpoint_url;
  std::optional<std::string> relay_url;
  std::optional<std::string> token;
  std::uint64_t interval_secs = 10;
  bool skip_hosts_sync = false;
};

// One element of the cloud's service list.
struct NetworkAgentService {
  std::string name;
  std::string sandbox_kind;
  std::string sandbox_ref;
  std::optional<std::string> connection_url;
  std::uint16_t port = 0;
  // "<name>:<port>".
  std::string key() const;
  bool operator==(const NetworkAgentService&) const = default;
};

// The valid elements of a service-list answer, in order; anything but an array gives none.
std::vector<NetworkAgentService> network_agent_services(const nlohmann::json& answer);

struct NetworkAgentExposedService {
  std::string name;
  std::string sandbox_kind;
  std::string sandbox_ref;
  std::uint16_t port = 0;
  tov_proxy::Server server;
};
using ExposedMap = std::map<std::string, NetworkAgentExposedService>;

// The local peers that dial sidecars serve: loopback, and the guest addresses of the live
// members of the user's networks as the last pass saw them. Sidecars listen on every interface,
// so anything else on the LAN must not reach remote sandboxes through them.
class SidecarPeers {
 public:
  bool admits(const boost::asio::ip::address& peer) const;
  void replace(std::set<boost::asio::ip::address> guests);

 private:
  mutable std::mutex mutex_;  // held for set operations only
  std::set<boost::asio::ip::address> guests_;
};

struct DialMap {
  std::map<std::string, runtime::AbortHandle> tasks;  // service key -> sidecar task
  std::shared_ptr<SidecarPeers> peers = std::make_shared<SidecarPeers>();
};

// The agent's period: max(interval_secs, 2) seconds.
std::chrono::seconds network_agent_period(std::uint64_t interval_secs);

// The agent's clock (tests run a "second" in milliseconds).
struct NetworkAgentTimings {
  std::chrono::milliseconds second{std::chrono::seconds(1)};
};

// One pass; a failure ends it where it happened, leaving the maps as they are then.
boost::asio::awaitable<Result<void>> network_agent_reconcile(sandbox::SandboxManager& manager, std::string cloud_url,
                                                             std::string token, const NetworkAgentArgs& args,
                                                             ExposedMap& exposed, DialMap& dials);

// token.json while valid, else the API key of .env exchanged at the auth server; none when
// neither is stored.
boost::asio::awaitable<Result<std::optional<std::string>>> resolve_list_token(std::string auth_url);

// Resolves the token, registers the node (once), then runs until the shutdown signal; reports
// the node offline and takes down its servers and sidecars on the way out.
boost::asio::awaitable<Result<void>> run_network_agent_with_shutdown(NetworkAgentArgs args,
                                                                     sandbox::SandboxManager manager,
                                                                     std::string cloud_url, std::string auth_url,
                                                                     std::optional<auth::SharedUserToken> token_cell,
                                                                     ShutdownReceiver shutdown,
                                                                     NetworkAgentTimings timings);
// With the default timings.
boost::asio::awaitable<Result<void>> run_network_agent_with_shutdown(NetworkAgentArgs args,
                                                                     sandbox::SandboxManager manager,
                                                                     std::string cloud_url, std::string auth_url,
                                                                     std::optional<auth::SharedUserToken> token_cell,
                                                                     ShutdownReceiver shutdown);

}  // namespace kel_ctrl::cli
