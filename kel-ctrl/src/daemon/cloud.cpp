/*
 * Keeps the daemon's cloud record alive: one registration at start-up, then periodic passes that
 * send the whole registration again, and a DELETE at shutdown. HeartbeatState carries the tunnel
 * URL and the user token from pass to pass, so a change found in one pass is used by the following
 * ones. Once start-up is over, failed calls in a pass are logged and left for the next pass to try
 * again.
 */
#include "daemon/cloud.hpp"

#include "tov_proxy/ticket.hpp"

#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "daemon/credentials.hpp"
#include "daemon/env.hpp"
#include "http/client.hpp"
#include "utils/text.hpp"

namespace tovvmd {

namespace asio = boost::asio;
using kel_ctrl::general::Result;

kel_ctrl::registration::BackendServerRegistrationRequest build_registration(std::string backend_id,
                                                                            std::uint16_t api_port,
                                                                            std::string display_name,
                                                                            std::optional<std::string> connection_url) {
  return {.id = std::move(backend_id),
          .hostname = fmt::format("127.0.0.1:{}", api_port),
          .region = "user",
          .status = "available",
          .supports_sqlite = false,
          .supports_duckdb = false,
          .connection_url = std::move(connection_url),
          .kind = "daemon",
          .name = std::move(display_name)};
}

asio::awaitable<Result<void>> register_at_startup(std::string cloud_url, std::string token,
                                                  kel_ctrl::registration::BackendServerRegistrationRequest request) {
  // Copied first because the request is moved away before the id is logged.
  auto id = request.id;
  auto sent = co_await kel_ctrl::registration::register_backend(std::move(cloud_url), std::move(token),
                                                                std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent).error().context("initial registration with cloud"));
  spdlog::info("tovvmd: registered with cloud as {}", id);
  co_return Result<void>{};
}

// list_members and sandboxes are references, so the caller must keep both alive until the
// coroutine has finished.
asio::awaitable<void> reconcile_remotely_accessible(std::string cloud_url, kel_ctrl::auth::SharedUserToken token,
                                                    const ListMembers& list_members, RemoteExposure& sandboxes) {
  auto members = co_await list_members(cloud_url, token.get());
  if (!members) {
    spdlog::warn(
        "tovvmd: reconcile_remotely_accessible failed (network-member sandboxes will not be exposed cross-machine): "
        "{} cloud_url={}",
        members.error().message(), cloud_url);
    co_return;
  }
  std::set<std::string> local;
  // Only members of kind "local" can match a sandbox of this daemon; with none of them the sandbox
  // listing is skipped.
  for (const auto& m : *members) {
    if (m.sandbox_kind == "local") local.insert(m.sandbox_ref);
  }
  if (local.empty()) co_return;
  for (const auto& sb : co_await sandboxes.list()) {
    // Sandboxes already exposed are passed over, so repeated passes write only what is new, and
    // one still unmarked after a failure is tried again.
    if (!local.contains(sb.id) || sb.remotely_accessible) continue;
    auto marked = co_await sandboxes.set_remotely_accessible(sb.id, true);
    if (marked) {
      spdlog::info("tovvmd: auto-exposed network-member sandbox sandbox_id={}", sb.id);
    } else {
      spdlog::warn("tovvmd: failed to auto-expose sandbox: {} sandbox_id={}", marked.error().message(), sb.id);
    }
  }
}

// The URL is brought up to date before the registration that sends it, and the token is renewed
// before the member listing that uses it. The state is changed in place and must outlive the pass.
asio::awaitable<void> heartbeat_pass(HeartbeatState& s) {
  if (s.current_connection_url) {
    auto current = co_await s.current_connection_url();
    if (!current) {
      spdlog::warn("tovvmd: deriving the current tunnel ticket failed; keeping the last one: {}",
                   current.error().joined());
    } else if (*current != s.last_url) {
      // An unset last_url differs from every string, so the first URL obtained also lands here;
      // value_or("") serves the log line only.
      spdlog::info("tovvmd: tunnel ticket changed; re-registering old={} new={}", tov_proxy::shorten(s.last_url.value_or("")),
                   tov_proxy::shorten(*current));
      s.last_url = *current;
    }
  }
  // Sent on every pass, changed or not, since this is also the sign of life; after a failed
  // derivation it carries the last known URL.
  auto request = build_registration(s.backend_id, s.api_port, s.display_name, s.last_url);
  auto sent = co_await kel_ctrl::registration::register_backend(s.cloud_url, s.token.get(), std::move(request));
  if (!sent) {
    const auto text = sent.error().message();
    spdlog::warn("tovvmd: heartbeat failed: {}", text);
    if (text.find("401") != std::string::npos || text.find("403") != std::string::npos) {
      auto renewed = co_await refresh_user_token(s.data_dir, s.auth_url);
      if (renewed) {
        spdlog::info("tovvmd: refreshed user JWT after auth failure");
        // The refused registration is not repeated in this pass. The listing below already uses
        // the new token, and the next pass registers with it.
        s.token.set(*renewed);
      } else {
        spdlog::error("tovvmd: cannot refresh user JWT — run `tovvm login` and restart");
      }
    }
  }
  // Runs even after a failed registration; leaving either member unset turns the reconciliation
  // off.
  if (s.list_members && s.sandboxes)
    co_await reconcile_remotely_accessible(s.cloud_url, s.token, s.list_members, *s.sandboxes);
}

std::chrono::milliseconds heartbeat_period_from_env() {
  return milliseconds_from_env("TOVVMD_HEARTBEAT_PERIOD_MS", kHeartbeatPeriod);
}

std::chrono::milliseconds shutdown_wait_from_env(std::chrono::milliseconds fallback) {
  return milliseconds_from_env("TOVVMD_SHUTDOWN_WAIT_MS", fallback);
}

// Takes the state by value, so the coroutine itself owns what its passes change.
asio::awaitable<void> run_heartbeat(HeartbeatState state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Fixed rate: each deadline follows the previous one, so passes that ran long are caught up.
  auto deadline = std::chrono::steady_clock::now() + state.period;
  // With a period of 60 s, a pass that runs from second 60 to 210 has missed the deadlines 120 and
  // 180, so two passes follow at once and the next waits for 240.
  for (;;) {
    timer.expires_at(deadline);
    // Cancellation makes this wait throw, and the exception is what leaves the endless loop.
    co_await timer.async_wait(asio::use_awaitable);
    deadline += state.period;
    co_await heartbeat_pass(state);
  }
}

asio::awaitable<Result<void>> deregister_backend(std::string cloud_url, std::string backend_id, std::string token,
                                                std::chrono::milliseconds limit) {
  kel_ctrl::http::Request req;
  req.method = "DELETE";
  // Trailing slashes are trimmed so that the joined path does not begin with a double slash.
  req.url = kel_ctrl::utils::trim_trailing_slashes(cloud_url) + "/me/daemons/" +
            kel_ctrl::utils::percent_encode_component(backend_id);
  req.headers = {{"Authorization", "Bearer " + token}};
  req.connect_timeout = limit;
  // The total limit covers the whole exchange, so a peer that accepts the connection but never
  // answers cannot hold up shutdown beyond it.
  req.total_timeout = limit;
  req.no_proxy = true;
  auto sent = co_await kel_ctrl::http::send(std::move(req));
  // Only a request that got no answer is an error for the caller; the status is looked at below
  // just for the log.
  if (!sent) co_return kel_ctrl::general::fail(sent.error().message);
  if (sent->success()) {
    spdlog::info("tovvmd: deregistered");
  } else {
    spdlog::warn("tovvmd: deregister returned {}: {}", kel_ctrl::utils::status_text(sent->status), sent->body);
  }
  co_return Result<void>{};
}

}  // namespace tovvmd
