/*
 * Carries one request to the app of a running sandbox, or answers in its place when the app cannot
 * be reached. It first settles the target address, then makes sure the port answers, either by
 * recent trust or by a probe, and then relays a WebSocket or forwards plain HTTP. The trust store
 * is shared between requests: successes feed it, and a refused connection on a trusted port
 * empties that entry and sends the request round once more. Recovery runs in detached tasks, so
 * the client gets its answer without waiting for a restart.
 */
#include "proxy/routing.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "proxy/boot_page.hpp"
#include "proxy/readiness.hpp"
#include "proxy/lookups.hpp"
#include "proxy/proxy_manager.hpp"
#include "proxy/restart_tasks.hpp"
#include "runtime/sleep.hpp"

namespace kel_ctrl::proxy {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using sandbox::RestartPhase;
using sandbox::RestartState;

namespace {

constexpr const char* kLoopback = "127.0.0.1";

// Spells an optional for the log: a held value "a" becomes Some("a"), an empty one None.
std::string optional_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
}
std::string optional_port(const std::optional<std::uint16_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace

// The comparison is case-sensitive and the prefix needs its closing slash: GET /internal
// qualifies, while GET /internal/x and POST / do not.
bool is_restartable_request(const http::server::Request& req) {
  const bool method = req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS";
  return method && !std::string_view(req.path).starts_with("/internal/");
}

// The whole value must match, so a list such as "websocket, h2c" is not taken as an upgrade, and
// neither is a request without the header.
bool is_websocket_upgrade(const http::server::Request& req) {
  const std::string* v = req.header("upgrade");
  return v && http::server::is_visible_ascii(*v) && http::server::iequals(*v, "websocket");
}

// A failed sandbox lookup is returned as an error, and a WebSocket result is passed on as it is.
// An app that fails its probe or its forward yields a successful Result holding the boot page or a
// 503. Both references are used across suspensions, so the request must live as long as the
// context.
asio::awaitable<Result<HttpResponse>> proxy_to_running_sandbox(const RoutingContext& context, http::server::Request& req,
                                                               std::string sandbox_id, std::string subdomain,
                                                               std::uint16_t port,
                                                               std::optional<std::string> sandbox_ip,
                                                               std::optional<std::uint16_t> host_port,
                                                               bool was_already_running, bool just_found_running) {
  const auto start = Clock::now();
  auto elapsed = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(); };
  auto manager = context.manager;  // a handle on the shared manager
  const auto& timings = context.timings;
  auto executor = co_await asio::this_coro::executor;
  // The level is checked first because the arguments, with their formatted optionals, would
  // otherwise be built for every request even when debug logging is off.
  if (spdlog::should_log(spdlog::level::debug))
    spdlog::debug(
        "proxy_to_running_sandbox: entering for sandbox={} subdomain={} port={} sandbox_ip={} host_port={} "
        "was_already_running={}",
        sandbox_id, subdomain, port, optional_text(sandbox_ip), optional_port(host_port), was_already_running);

  // A caller that has just looked the sandbox up and found it running spares the second lookup.
  if (!just_found_running) {
    auto found = co_await manager.get_sandbox(sandbox_id);
    if (!found) {
      spdlog::error("proxy_to_running_sandbox: failed to get sandbox {} for subdomain {} after {}ms: {}", sandbox_id,
                    subdomain, elapsed(), found.error().message());
      co_return std::unexpected(std::move(found).error());
    }
  }

  std::string host = kLoopback;
  std::uint16_t effective_port = port;
  // The given host port is a cached value and the manager's mapping overrules it. With 41000
  // cached, a mapping of 42000 is used and written back to the index, while a missing mapping
  // leaves 41000 in use.
  if (host_port) {
    auto mapped = co_await get_host_port_for_guest(manager, sandbox_id, port);
    if (mapped && *mapped != *host_port) {
      spdlog::warn("proxy_to_running_sandbox: hostfwd port CHANGED for sandbox {} guest port {}: cached={} -> resolved={}",
                   sandbox_id, port, *host_port, *mapped);
      // A failed update is only logged, since this request already goes to the new port; what
      // suffers is the cached value that later requests start from.
      auto updated = co_await manager.state().proxy_index.update_proxy_host_port(subdomain, *mapped);
      if (!updated) spdlog::warn("Failed to update proxy host_port: {}", updated.error().message());
      effective_port = *mapped;
    } else if (mapped) {
      spdlog::debug("proxy_to_running_sandbox: hostfwd port unchanged for sandbox {} -> {}", sandbox_id, *host_port);
      effective_port = *host_port;
    } else {
      spdlog::warn(
          "proxy_to_running_sandbox: get_host_port_for_guest returned None for sandbox {} guest port {} (no handle? "
          "service restarted?) - using cached host_port={}",
          sandbox_id, port, *host_port);
      effective_port = *host_port;
    }
  } else {
    // Without a host port the app is reached at the sandbox's own address on the guest port.
    // Storing the address is again optional for this request, so a failure there does not stop it.
    host = co_await get_sandbox_ip(manager, sandbox_id);
    spdlog::info("Resolved sandbox {} IP: {}", sandbox_id, host);
    auto updated = co_await manager.update_proxy_ip(subdomain, host);
    if (!updated) spdlog::warn("Failed to update cached proxy IP for {}: {}", subdomain, updated.error().message());
  }
  spdlog::info("proxy_to_running_sandbox: resolved effective address for sandbox {}: {}:{}", sandbox_id, host,
               effective_port);

  const std::string probe_at = fmt::format("{}:{}", kLoopback, effective_port);
  const std::string trust_key = sandbox_id + "|" + probe_at;
  // A port that answered a moment ago is not probed again; a forward that then cannot connect
  // drops the trust and goes the probing way.
  bool trusted = context.probe_trust.trusted(trust_key, timings.probe_trust);
  // Runs at most twice: the one path that continues needs trusted to be true and sets it to false,
  // and nothing sets it back.
  for (;;) {
    if (!trusted) {
      // A sandbox that was already running should answer quickly and gets 3 attempts; one that has
      // just been started gets 10, as its app may still be coming up.
      bool passed = co_await probe_tcp_readiness(probe_at, was_already_running ? 3 : 10, timings.probe);
      if (!passed && was_already_running) {
        spdlog::warn("proxy_to_running_sandbox: probe failed for sandbox {} at {} — refreshing port mapping",
                     sandbox_id, probe_at);
        co_await manager.refresh_proxy_ports_after_restart(sandbox_id);
        auto mapped = co_await get_host_port_for_guest(manager, sandbox_id, port);
        if (mapped && *mapped != effective_port) {
          spdlog::info("proxy_to_running_sandbox: port refreshed for sandbox {}: {} -> {}", sandbox_id, effective_port,
                       *mapped);
          passed = co_await probe_tcp_readiness(fmt::format("{}:{}", kLoopback, *mapped), 3, timings.probe);
        }
      }
      if (!passed) {
        spdlog::warn(
            "proxy_to_running_sandbox: TCP readiness probe FAILED for sandbox {} at {} (was_already_running={}, "
            "elapsed={}ms)",
            sandbox_id, probe_at, was_already_running, elapsed());
        // Only the request that wins this call starts a task; the others just answer, so a burst
        // of requests does not pile up restarts.
        if (co_await manager.try_begin_restart(sandbox_id)) {
          RestartState warming{sandbox_id, RestartPhase{RestartPhase::Kind::WarmingUp, {}}, manager.state().clock()};
          // Must be written before the task is spawned. The other way round, this WarmingUp could
          // overwrite the outcome that the task publishes.
          co_await manager.set_restart_state(sandbox_id, std::move(warming));
          spawn_restart_task(executor, background_probe_task(manager, sandbox_id, subdomain, port, timings));
        }
        co_return boot_page::boot_or_503(req.headers, sandbox_id);
      }
      spdlog::debug("proxy_to_running_sandbox: TCP readiness probe passed for sandbox {} at {} (elapsed={}ms)",
                    sandbox_id, probe_at, elapsed());
      context.probe_trust.grant(trust_key);
      co_await runtime::sleep_for(timings.pause_after_probe);
    }

    // Checked after the readiness step, so an upgrade waits for the app like any other request.
    // The retry, the boot page and the restart further down apply to plain HTTP only.
    if (is_websocket_upgrade(req)) {
      spdlog::info("WebSocket upgrade detected for sandbox {} -> {}:{}", sandbox_id, host, effective_port);
      co_return co_await ProxyManager::proxy_websocket_to_sandbox(sandbox_id, host, effective_port, req,
                                                                  timings.websocket_connect);
    }

    auto forwarded = co_await ProxyManager::forward(manager, sandbox_id, effective_port, req, context.forward_client,
                                                    host, timings.forward);
    // An error status from the app is still an answer: a 500 comes through here, renews the trust
    // and triggers no restart.
    if (forwarded) {
      // The app just answered: as good as a passed probe. Steady traffic never stalls on one.
      context.probe_trust.grant(trust_key);
      co_return std::move(*forwarded);
    }
    auto& failure = forwarded.error();
    // Only a failed connect is tried again. After any other failure the app may already have acted
    // on the request, and sending it twice could repeat the effect.
    if (trusted && failure.connect_failure) {
      context.probe_trust.drop(trust_key);
      trusted = false;
      // The forward has consumed the body, so it is put back before the next round; otherwise the
      // second attempt would have nothing to send.
      req.body = std::make_shared<http::server::StringBody>(std::move(failure.body));
      continue;
    }
    // Only an app that was reached and failed is a reason to restart its sandbox.
    if (is_restartable_request(req) && failure.app_contacted) {
      spdlog::warn("proxy_to_running_sandbox: proxy failed for sandbox {} on {} {} — returning boot page and triggering restart",
                   sandbox_id, req.method, req.path);
      // The returned time names the tracker entry just begun, and the task needs it to clear
      // exactly that one. No value means that no task is started here.
      if (auto at = co_await manager.try_begin_restart_at(sandbox_id))
        spawn_restart_task(executor, proxy_error_recovery_task(manager, sandbox_id, *at));
    } else {
      spdlog::warn("proxy_to_running_sandbox: proxy failed for sandbox {} on {} {} — returning 503 without restart",
                   sandbox_id, req.method, req.path);
    }
    co_return boot_page::boot_or_503(req.headers, sandbox_id);
  }
}

}  // namespace kel_ctrl::proxy
