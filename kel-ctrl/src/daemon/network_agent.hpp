#pragma once
// The daemon's network agent task: its settings from the command line, its start and the
// bounded wait for it at shutdown.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "auth/auth.hpp"
#include "cli/network_agent.hpp"
#include "daemon/args.hpp"
#include "sandbox/manager.hpp"

namespace tovvmd {

inline constexpr std::chrono::seconds kNetworkAgentStopWait{10};

kel_ctrl::cli::NetworkAgentArgs network_agent_args(const Args& args, std::string backend_id, std::string display_name,
                                                   std::optional<std::string> relay_url);

struct AgentDone;

// The running agent; a returned error is logged as "tovvmd: network agent stopped: {}".
class NetworkAgentTask {
 public:
  static NetworkAgentTask spawn(const boost::asio::any_io_executor& ex, kel_ctrl::cli::NetworkAgentArgs args,
                                kel_ctrl::sandbox::SandboxManager manager, std::string cloud_url,
                                std::string auth_url, kel_ctrl::auth::SharedUserToken token);
  // Signals the agent and waits for its end, at most `limit`; a late agent is left running.
  boost::asio::awaitable<void> stop(std::chrono::milliseconds limit);

 private:
  kel_ctrl::cli::ShutdownSender shutdown_;
  std::shared_ptr<AgentDone> done_;
};

}  // namespace tovvmd
