/*
 * Runs the agent from token to shutdown: it settles on a token, registers the machine as a node,
 * then does a reconcile pass and an online heartbeat per tick until the signal comes. The maps of
 * servers and sidecars live in the run coroutine and are lent to each pass, and shut_down empties
 * them once the loop has ended. A failure before the loop ends the run with an error, while one
 * inside it is logged and the next tick tries again. Registration must come first because the
 * heartbeats carry the node id it returns.
 */
#include <algorithm>
#include <cstdio>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "cli/network_agent.hpp"
#include "network_client/network_client.hpp"
#include "utils/text.hpp"
#include "utils/data_dir.hpp"

namespace kel_ctrl::cli {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;

namespace {

// Optional fields are sent as an explicit null, not left out, so the registration body has the
// same keys whatever was configured.
json or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// Goes to standard output at once: callers and tests read these lines while the agent runs.
void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The id in the answer is the one used from here on, even when args named one. Both reference
// parameters must stay alive until the call completes.
asio::awaitable<Result<std::string>> register_node(const NetworkAgentArgs& args, const std::string& cloud_url,
                                                   std::string token) {
  json body = {{"advertised_cidrs", args.advertised_cidrs},
               {"display_name", or_null(args.display_name)},
               {"endpoint_url", or_null(args.endpoint_url)},
               {"id", or_null(args.node_id)},
               {"node_ip", or_null(args.node_ip)},
               {"node_kind", args.node_kind},
               {"wireguard_public_key", or_null(args.wireguard_public_key)}};
  auto answer = co_await network_client::authed_json(
      std::move(token), "POST", utils::trim_trailing_slashes(cloud_url) + "/networks/me/nodes", std::move(body));
  if (!answer) co_return std::unexpected(std::move(answer).error());
  // The order matters: indexing by key throws on JSON that is neither an object nor null, so the
  // type and the key are checked before the value is looked at.
  if (!answer->is_object() || !answer->contains("id") || !(*answer)["id"].is_string())
    co_return std::unexpected(AppError::internal_error("node registration returned no id"));
  co_return (*answer)["id"].get<std::string>();
}

// Takes everything down as far as possible: no cloud or server error stops the remaining steps,
// and there is no result for the caller to check.
asio::awaitable<void> shut_down(const std::string& cloud_url, const std::string& token, const std::string& node_id,
                                ExposedMap& exposed, DialMap& dials) {
  (void)co_await network_client::heartbeat_node(cloud_url, token, node_id, std::string("offline"));
  for (auto& [key, task] : dials.tasks) task.abort();
  dials.tasks.clear();
  for (auto& [key, entry] : exposed) {
    std::optional<std::string> no_url;
    // The URL is cleared before the server behind it stops. A failure is only logged, so this
    // server and the remaining entries still get their shutdown.
    auto cleared = co_await network_client::register_service(cloud_url, token, entry.name, entry.sandbox_kind,
                                                             entry.sandbox_ref, entry.port, std::move(no_url));
    if (!cleared) spdlog::warn("network agent service cleanup failed: {}", cleared.error().message());
    if (auto down = co_await entry.server.shutdown(); !down)
      spdlog::warn("network agent service shutdown failed: {}", down.error().joined());
  }
  exposed.clear();
  say("Network agent stopped.");
}

}  // namespace

// 0 and 1 both become 2, while 10 stays 10. With a period of 0 the deadline would not advance and
// the loop would run passes without a pause.
std::chrono::seconds network_agent_period(std::uint64_t interval_secs) {
  return std::chrono::seconds(std::max<std::uint64_t>(interval_secs, 2));
}

// An empty optional is a success and means that nothing is stored; a failed exchange is an error.
// Callers have to tell the two apart.
asio::awaitable<Result<std::optional<std::string>>> resolve_list_token(std::string auth_url) {
  const utils::DataDirSource data_dir = utils::get_tovu_data_dir;
  if (auto stored = auth::load_stored_token(data_dir); stored && auth::is_token_valid(*stored))
    co_return std::optional<std::string>(stored->access_token);
  auto key = auth::load_stored_api_key(data_dir);
  if (!key) co_return std::optional<std::string>();
  // A stored URL naming the local API port or the loopback address is not an auth server.
  std::string url = auth_url;
  // Both texts are searched for anywhere in the stored URL, not only in its host or port part. If
  // either is found, the caller's auth_url is used instead.
  if (key->auth_server_url && key->auth_server_url->find("34099") == std::string::npos &&
      key->auth_server_url->find("127.0.0.1") == std::string::npos)
    url = *key->auth_server_url;
  auto exchanged = co_await auth::exchange_api_key_for_token(std::move(url), key->api_key);
  if (!exchanged) co_return std::unexpected(std::move(exchanged).error());
  co_return std::optional<std::string>(exchanged->access_token);
}

asio::awaitable<Result<void>> run_network_agent_with_shutdown(NetworkAgentArgs args, sandbox::SandboxManager manager,
                                                              std::string cloud_url, std::string auth_url,
                                                              std::optional<auth::SharedUserToken> token_cell,
                                                              ShutdownReceiver shutdown) {
  co_return co_await run_network_agent_with_shutdown(std::move(args), std::move(manager), std::move(cloud_url),
                                                     std::move(auth_url), std::move(token_cell), std::move(shutdown),
                                                     NetworkAgentTimings{});
}

asio::awaitable<Result<void>> run_network_agent_with_shutdown(NetworkAgentArgs args, sandbox::SandboxManager manager,
                                                              std::string cloud_url, std::string auth_url,
                                                              std::optional<auth::SharedUserToken> token_cell,
                                                              ShutdownReceiver shutdown, NetworkAgentTimings timings) {
  // The order of preference is a cell handed in by the caller, then args.token, then what
  // resolve_list_token finds.
  if (!token_cell) {
    if (args.token) {
      token_cell.emplace(*args.token);
    } else {
      auto resolved = co_await resolve_list_token(auth_url);
      if (!resolved) co_return std::unexpected(std::move(resolved).error());
      // Neither a token nor a key is stored, so the user is told how to log in. A failed exchange
      // has already returned its own error above.
      if (!*resolved)
        co_return std::unexpected(AppError::invalid_request("Not authenticated. Run `tovvm login` or pass --token."));
      token_cell.emplace(std::move(**resolved));
    }
  }

  auto registered = co_await register_node(args, cloud_url, token_cell->get());
  if (!registered) co_return std::unexpected(std::move(registered).error());
  const std::string node_id = std::move(*registered);

  ExposedMap exposed;
  DialMap dials;
  // The minimum of two applies to the count, before scaling: an interval of 10 gives 10000 ms by
  // default, and 10 ms when a test sets the second to 1 ms.
  const auto period = network_agent_period(args.interval_secs).count() * timings.second;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto deadline = std::chrono::steady_clock::now();  // the first tick is due at once
  say(fmt::format("Network agent running as node {}", node_id));

  for (;;) {
    timer.expires_at(deadline);
    // The wait that finishes first cancels the other; index 0 is the signal. as_tuple makes the
    // cancelled timer yield its error as a value instead of throwing. The signal is looked at only
    // here, so a pass under way finishes first.
    auto woke = co_await (shutdown.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // A signal that came as the timer fired may have been taken by the wait given up.
    if (woke.index() == 0 || shutdown.sent()) break;
    // Missed ticks come at once: the next deadline follows the previous one, not the pass.
    deadline += period;
    // Read once per tick: the pass and its heartbeat use the same token, and a new value in the
    // shared cell takes effect at the next tick.
    const auto token = token_cell->get();
    // A failed pass does not keep the heartbeat below from going out, so the node is still
    // reported online.
    if (auto pass = co_await network_agent_reconcile(manager, cloud_url, token, args, exposed, dials); !pass)
      spdlog::warn("network agent reconcile failed: {}", pass.error().message());
    if (auto beat = co_await network_client::heartbeat_node(cloud_url, token, node_id, std::string("online")); !beat)
      spdlog::warn("network agent heartbeat failed: {}", beat.error().message());
  }

  // The error returns above happen before any server or sidecar exists, so only this path has
  // something to take down.
  co_await shut_down(cloud_url, token_cell->get(), node_id, exposed, dials);
  co_return Result<void>{};
}

}  // namespace kel_ctrl::cli
