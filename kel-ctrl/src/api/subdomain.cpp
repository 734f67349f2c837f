// The sandbox-subdomain layer: requests that name a sandbox subdomain (X-Tovu-Subdomain, or the
// first labels of Host under API_HOSTNAME) are served from that sandbox, with the boot page
// while it starts; every other request goes on to the routes unchanged.
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "api/auth.hpp"
#include "api/layers.hpp"
#include "error.hpp"
#include "proxy/boot_page.hpp"
#include "proxy/restart_tasks.hpp"
#include "proxy/routing.hpp"
#include "utils/text.hpp"

namespace kel_ctrl::api {

namespace asio = boost::asio;
using sandbox::RestartPhase;

namespace {

constexpr std::string_view kBootStatusPath = "/__tovu_boot_status";

// Four to six ASCII letters or digits count as a name. "ab12" passes, while "abc" fails on length
// and "ab.cd" fails on its dot, so a host with two labels before the suffix is not matched.
bool valid_subdomain(std::string_view s) {
  if (s.size() < 4 || s.size() > 6) return false;
  for (unsigned char c : s)
    if (!std::isalnum(c)) return false;
  return true;
}

// The first `sandbox_id=` piece of the query, verbatim; none when absent or empty.
std::optional<std::string> boot_status_id(const Request& req) {
  if (req.path != kBootStatusPath || !req.query) return std::nullopt;
  std::string_view q = *req.query;
  // Only a piece that starts with the key counts: "a=1&sandbox_id=ab12&sandbox_id=x" gives "ab12".
  // An empty first value ends the search, even when a later piece has one.
  while (true) {
    auto amp = q.find('&');
    auto piece = q.substr(0, amp);
    if (piece.starts_with("sandbox_id=")) {
      // 11 is the length of "sandbox_id=".
      auto id = piece.substr(11);
      if (id.empty()) return std::nullopt;
      return std::string(id);
    }
    if (amp == std::string_view::npos) return std::nullopt;
    // amp is a valid index here, so amp + 1 is at most the size; a trailing '&' leaves an empty
    // last piece, which ends the loop.
    q.remove_prefix(amp + 1);
  }
}

bool is_running(models::SandboxStatus s) { return s == models::SandboxStatus::Running || s == models::SandboxStatus::Ready; }

std::string optional_debug(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
}
std::string optional_debug(const std::optional<std::uint16_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// Turns a failed forward into the error's own response, so the callers have a plain HttpResponse
// to return.
HttpResponse answer(Result<HttpResponse> r) {
  if (!r) return r.error().into_response();
  return std::move(*r);
}

// Answers from the restart tracker first, then from the sandbox's status, and otherwise tries to
// begin a restart. Asking for the status can therefore start a stopped sandbox, and a failed
// get_sandbox takes that path too.
asio::awaitable<HttpResponse> boot_status(const ApiState& state, std::string sandbox_id) {
  auto manager = *state.manager;  // a handle on the shared manager
  auto tracked = co_await manager.get_restart_state(sandbox_id);
  if (tracked) co_return boot_page::boot_status_json(tracked->phase);
  auto info = co_await manager.get_sandbox(sandbox_id);
  if (info && is_running(info->status)) co_return boot_page::boot_status_json(RestartPhase{RestartPhase::Kind::Ready, {}});
  // A task is spawned only when this call won the right to begin. A request that lost still gets
  // Starting, since a restart is then under way elsewhere.
  if (co_await manager.try_begin_restart(sandbox_id)) {
    auto executor = co_await asio::this_coro::executor;
    proxy::spawn_restart_task(executor, proxy::boot_status_restart_task(manager, sandbox_id, *state.routing_timings));
  }
  co_return boot_page::boot_status_json(RestartPhase{RestartPhase::Kind::Starting, {}});
}

// Step 6 of the layer: forward to a running sandbox, or hold the client while it starts.
asio::awaitable<HttpResponse> serve_entry(const ApiState& state, Request& req, std::string subdomain,
                                          persistence::ProxyEntry entry) {
  auto manager = *state.manager;
  // id refers into entry, a by-value parameter kept in the coroutine frame, so it stays valid
  // across every co_await below.
  const std::string& id = entry.sandbox_id;
  const proxy::RoutingContext routing{manager, *state.routing_timings, *state.probe_trust, *state.forward_client};
  // The two callers differ only in the flag: true when get_sandbox has just reported the sandbox
  // running, false when only the restart tracker says Ready.
  const auto forward = [&](bool just_found_running) {
    return proxy::proxy_to_running_sandbox(routing, req, id, subdomain, entry.port, entry.sandbox_ip, entry.host_port,
                                           true, just_found_running);
  };
  auto info = co_await manager.get_sandbox(id);
  // The log lines' arguments are built only when the lines are kept.
  const bool log_info = spdlog::should_log(spdlog::level::info);
  if (info) {
    if (log_info)
      spdlog::info("Subdomain proxy: sandbox {} status={} backend_type={}", id, models::debug_name(info->status),
                   info->backend_type ? fmt::format("Some({})", driver::debug_name(*info->backend_type))
                                      : std::string("None"));
    if (is_running(info->status)) {
      // The tracker is cleared before forwarding, so that an old Ready or Failed phase does not
      // steer a later request that finds the sandbox stopped.
      co_await manager.clear_restart_state(id);
      if (log_info)
        spdlog::info(
            "Subdomain proxy: routing to running sandbox {} (subdomain={}, port={}, sandbox_ip={}, host_port={})", id,
            subdomain, entry.port, optional_debug(entry.sandbox_ip), optional_debug(entry.host_port));
      {
        auto forwarded = co_await forward(true);
        co_return answer(std::move(forwarded));
      }
    }
  } else {
    // A failed lookup does not end the request: the tracker is consulted next and a restart may
    // follow, as for a sandbox that is not running.
    spdlog::warn("Subdomain proxy: get_sandbox({}) failed (sandbox may have been cleaned up or service restarted): {}",
                 id, info.error().message());
  }

  // Reached when the sandbox is not known to be running. Starting and WarmingUp hold the client,
  // Ready forwards, and Failed falls through to a new attempt.
  auto tracked = co_await manager.get_restart_state(id);
  if (tracked) {
    switch (tracked->phase.kind) {
      case RestartPhase::Kind::Starting:
      case RestartPhase::Kind::WarmingUp: co_return boot_page::boot_or_503(req.headers, id);
      case RestartPhase::Kind::Ready:
        spdlog::info(
            "Subdomain proxy: restart tracker says Ready for sandbox {} (subdomain={}, port={}, sandbox_ip={}, "
            "host_port={})",
            id, subdomain, entry.port, optional_debug(entry.sandbox_ip), optional_debug(entry.host_port));
        {
        auto forwarded = co_await forward(false);
        co_return answer(std::move(forwarded));
      }
      case RestartPhase::Kind::Failed:
        spdlog::warn("Previous restart failed for sandbox {}: {}", id, tracked->phase.message);
        // The started_at read above goes with the call, tying the clear to the failed attempt seen
        // here and not to one begun since by another request. The break then leads to
        // try_begin_restart.
        co_await manager.clear_restart_state_if(id, tracked->started_at);
        break;
    }
  }
  // Requests arriving together all reach this point; the one that gets true spawns the task, and
  // the others just receive the waiting answer below.
  if (co_await manager.try_begin_restart(id)) {
    auto executor = co_await asio::this_coro::executor;
    proxy::spawn_restart_task(executor, proxy::subdomain_restart_task(manager, id, subdomain, entry.port,
                                                                      *state.routing_timings));
  }
  co_return boot_page::boot_or_503(req.headers, id);
}

// A private entry serves only a verified bearer of its own account; its credential stays here.
asio::awaitable<HttpResponse> serve_private(const ApiState& state, Request& req, std::string subdomain,
                                            persistence::ProxyEntry entry, std::optional<std::string> boot_id) {
  // The parameters live in this coroutine's frame, which stays suspended during the co_await, so
  // the lambda may capture them by reference.
  co_return co_await jwt_auth_middleware(state, req, [&](Request& r) -> asio::awaitable<HttpResponse> {
    // Both account ids must be present as well as equal; without the presence checks, two absent
    // ids would compare as equal or be read while empty.
    if (!r.identity.account_id || !entry.account_id || *r.identity.account_id != *entry.account_id)
      co_return json_response(403, nlohmann::json{{"error", "This sandbox endpoint is private"}});
    // Dropped after the check and before serve_entry, so the caller's token is not forwarded into
    // the sandbox.
    std::erase_if(r.headers, [](const auto& h) { return iequals(h.first, "authorization"); });
    if (boot_id) co_return co_await boot_status(state, std::move(*boot_id));
    co_return co_await serve_entry(state, r, subdomain, entry);
  });
}

}  // namespace

// Picks the subdomain, looks up its entry, then serves it or calls next. The header takes
// precedence over Host, and a header value that is not visible ASCII is ignored in favour of Host.
// A malformed name, an unknown one or an absent manager falls through to the routes and is not an
// error.
boost::asio::awaitable<HttpResponse> subdomain_proxy_middleware(const ApiState& state, Request& req, Next next) {
  std::optional<std::string> subdomain;
  if (const std::string* given = req.header("x-tovu-subdomain"); given && is_visible_ascii(*given)) {
    subdomain = utils::lower_ascii(*given);
  } else {
    if (!state.api_hostname) co_return co_await next(req);
    const std::string* host = req.header("host");
    if (!host) co_return co_await next(req);
    if (!is_visible_ascii(*host)) co_return AppError::invalid_request("Invalid Host header").into_response();
    // With no colon, find gives npos and substr keeps the whole host.
    std::string name = utils::lower_ascii(std::string_view(*host).substr(0, host->find(':')));
    // The leading dot demands a full label boundary. With api_hostname "example.com",
    // "Ab12.Example.com:8080" becomes "ab12.example.com" and yields "ab12", while "example.com"
    // and "myexample.com" yield nothing.
    std::string suffix = "." + utils::lower_ascii(*state.api_hostname);
    if (name.ends_with(suffix)) subdomain = name.substr(0, name.size() - suffix.size());
  }
  auto boot_id = boot_status_id(req);

  if (!subdomain || !state.manager) co_return co_await next(req);
  if (!valid_subdomain(*subdomain)) {
    spdlog::warn("Invalid subdomain format: expected 4-6 alphanumeric characters, got '{}'", *subdomain);
    co_return co_await next(req);
  }
  auto manager = *state.manager;  // a handle on the shared manager
  auto entry = co_await manager.get_sandbox_by_subdomain(*subdomain);
  if (!entry) {
    spdlog::warn("Subdomain proxy not found: {} - {}", *subdomain, entry.error().message());
    co_return co_await next(req);
  }
  spdlog::info("🌐 Subdomain proxy match: {} ({} {}) -> sandbox {}:{}", *subdomain, req.method, req.path,
               entry->sandbox_id, entry->port);
  // The boot status of a sandbox is told only through that sandbox's own entry.
  if (boot_id && *boot_id != entry->sandbox_id) {
    spdlog::debug("Boot status for {} asked through the entry of {}: passed on", *boot_id, entry->sandbox_id);
    co_return co_await next(req);
  }
  // The private check comes before both the boot status and the forwarding, so neither is reached
  // for a private entry without the account check.
  if (!entry->is_public) co_return co_await serve_private(state, req, std::move(*subdomain), std::move(*entry), boot_id);
  if (boot_id) co_return co_await boot_status(state, std::move(*boot_id));
  co_return co_await serve_entry(state, req, std::move(*subdomain), std::move(*entry));
}

}  // namespace kel_ctrl::api
