/*
 * Runs the network agent as a background task and lets shutdown wait for it for a bounded time.
 * spawn makes a shutdown channel, gives its receiving end to the agent and keeps the sender; the
 * agent's completion handler logs a failure and posts to the AgentDone channel. stop sends the
 * shutdown signal and then waits for that post or for a timer, whichever comes first.
 */
#include "daemon/network_agent.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

namespace tovvmd {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Carries the single end-of-agent message. The capacity of 1 lets the completion handler post
// while nobody is receiving, so an agent that ended before stop() is still noticed at once. The
// message can be received once.
struct AgentDone {
  explicit AgentDone(const asio::any_io_executor& ex) : channel(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

kel_ctrl::cli::NetworkAgentArgs network_agent_args(const Args& args, std::string backend_id, std::string display_name,
                                                   std::optional<std::string> relay_url) {
  kel_ctrl::cli::NetworkAgentArgs a;
  a.node_kind = args.network_node_kind;
  a.advertised_cidrs = args.network_cidrs;
  a.listen_host = "0.0.0.0";
  a.node_id = std::move(backend_id);
  a.display_name = std::move(display_name);
  a.node_ip = args.network_node_ip;
  a.endpoint_url = args.network_endpoint_url;
  a.relay_url = std::move(relay_url);
  a.interval_secs = args.network_interval_secs;
  return a;
}

NetworkAgentTask NetworkAgentTask::spawn(const asio::any_io_executor& ex, kel_ctrl::cli::NetworkAgentArgs args,
                                         kel_ctrl::sandbox::SandboxManager manager, std::string cloud_url,
                                         std::string auth_url, kel_ctrl::auth::SharedUserToken token) {
  NetworkAgentTask task;
  auto [sender, receiver] = kel_ctrl::cli::shutdown_channel(ex);
  task.shutdown_ = std::move(sender);
  task.done_ = std::make_shared<AgentDone>(ex);
  std::optional<kel_ctrl::auth::SharedUserToken> cell(std::move(token));
  auto agent = kel_ctrl::cli::run_network_agent_with_shutdown(std::move(args), std::move(manager),
                                                              std::move(cloud_url), std::move(auth_url),
                                                              std::move(cell), std::move(receiver));
  // The strand keeps the agent's own steps from running at the same time on a multi-threaded
  // executor. The handler holds a share of the AgentDone, so the channel outlives a
  // NetworkAgentTask that is dropped first.
  asio::co_spawn(asio::make_strand(ex), std::move(agent),
                 [done = task.done_](std::exception_ptr e, kel_ctrl::Result<void> r) {
                   if (e) {
                     spdlog::warn("tovvmd: network agent stopped: unexpected exception");
                   } else if (!r) {
                     spdlog::warn("tovvmd: network agent stopped: {}", r.error().message());
                   }
                   (void)done->channel.try_send(boost::system::error_code{});
                 });
  return task;
}

asio::awaitable<void> NetworkAgentTask::stop(std::chrono::milliseconds limit) {
  shutdown_.send();
  // No channel means that no agent was spawned, so there is no end to wait for.
  if (!done_) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // When the timer wins, the wait on the channel is cancelled but the agent is not. Index 1 below
  // is the timer.
  auto ended = co_await (done_->channel.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (ended.index() == 1) spdlog::debug("tovvmd: network agent still running after {} ms", limit.count());
}

}  // namespace tovvmd
