#pragma once
// The daemon's record in the cloud: registration, the heartbeat that refreshes it, and the
// deregistration at shutdown.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/auth.hpp"
#include "general_error.hpp"
#include "network_client/network_client.hpp"
#include "registration/registration.hpp"
#include "result.hpp"
#include "utils/data_dir.hpp"

namespace tovvmd {

inline constexpr std::chrono::seconds kHeartbeatPeriod{60};
inline constexpr std::chrono::seconds kDeregisterTimeout{10};

kel_ctrl::registration::BackendServerRegistrationRequest build_registration(std::string backend_id,
                                                                            std::uint16_t api_port,
                                                                            std::string display_name,
                                                                            std::optional<std::string> connection_url);

// The registration of start-up: a refusal ends start-up under "initial registration with cloud".
boost::asio::awaitable<kel_ctrl::general::Result<void>> register_at_startup(
    std::string cloud_url, std::string token, kel_ctrl::registration::BackendServerRegistrationRequest request);

// A member of one of the user's cloud networks.
using NetworkMember = kel_ctrl::network_client::NetworkMemberRef;
// The networks listing (the network client's list_my_members): cloud base URL, bearer token.
using ListMembers = std::function<boost::asio::awaitable<kel_ctrl::Result<std::vector<NetworkMember>>>(
    std::string cloud_url, std::string token)>;

// What the heartbeat needs of the sandbox manager.
struct SandboxFlag {
  std::string id;
  bool remotely_accessible = false;
};
class RemoteExposure {
 public:
  virtual ~RemoteExposure() = default;
  virtual boost::asio::awaitable<std::vector<SandboxFlag>> list() = 0;
  virtual boost::asio::awaitable<kel_ctrl::Result<void>> set_remotely_accessible(std::string id, bool value) = 0;
};

// Marks local sandboxes that are members of the user's networks as remotely accessible.
// Failures are logged; the flag is never cleared here.
boost::asio::awaitable<void> reconcile_remotely_accessible(std::string cloud_url, kel_ctrl::auth::SharedUserToken token,
                                                           const ListMembers& list_members, RemoteExposure& sandboxes);

struct HeartbeatState {
  std::string cloud_url;
  std::string auth_url;
  std::string backend_id;
  std::string display_name;
  std::uint16_t api_port = 0;
  kel_ctrl::auth::SharedUserToken token{std::string()};
  // The tunnel server's current connection URL; empty while the daemon runs without a tunnel.
  std::function<boost::asio::awaitable<kel_ctrl::general::Result<std::string>>()> current_connection_url;
  // The URL of the start-up registration (none without a tunnel); the heartbeat keeps it up to date.
  std::optional<std::string> last_url;
  kel_ctrl::utils::DataDirSource data_dir;
  ListMembers list_members;
  std::shared_ptr<RemoteExposure> sandboxes;
  std::chrono::steady_clock::duration period = kHeartbeatPeriod;
};

// kHeartbeatPeriod, or TOVVMD_HEARTBEAT_PERIOD_MS when it holds a positive number of
// milliseconds (tests of the whole program run the heartbeat fast with it).
std::chrono::milliseconds heartbeat_period_from_env();

// `fallback`, or TOVVMD_SHUTDOWN_WAIT_MS when it holds a positive number of milliseconds: the
// bound of each step of the shutdown that waits on a peer (tests of a hung peer shorten it).
std::chrono::milliseconds shutdown_wait_from_env(std::chrono::milliseconds fallback);

// One pass: re-register with the current tunnel URL, renew the user JWT after 401/403, then
// reconcile network members.
boost::asio::awaitable<void> heartbeat_pass(HeartbeatState& state);

// Runs passes at a fixed rate, the first one period after the start; ends only when cancelled.
boost::asio::awaitable<void> run_heartbeat(HeartbeatState state);

// DELETE <cloud>/me/daemons/<id> within `limit`; an answer outside 2xx is logged and still
// counts as done.
boost::asio::awaitable<kel_ctrl::general::Result<void>> deregister_backend(
    std::string cloud_url, std::string backend_id, std::string token,
    std::chrono::milliseconds limit = kDeregisterTimeout);

}  // namespace tovvmd
