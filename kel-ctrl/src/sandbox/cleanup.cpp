// The TTL cleanup: every period, prune the trackers and stop the sandboxes whose TTL ran out. A
// stopped sandbox stays on disk and comes back on its next lookup.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "sandbox/interrupted_creates.hpp"
#include "sandbox/manager.hpp"

namespace kel_ctrl::sandbox {

namespace {

std::int64_t whole_seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

template <class State>
boost::asio::awaitable<std::size_t> prune(LockedMap<std::map<std::string, State>>& tracker, models::MonoTime now,
                                          std::chrono::seconds max_age) {
  auto g = co_await tracker.lock.write();
  co_return std::erase_if(tracker.map, [&](const auto& entry) {
    return whole_seconds(now - entry.second.started_at) >= max_age.count();
  });
}

std::string optional_text(const auto& v) { return v ? fmt::format("Some({})", *v) : std::string("None"); }

}  // namespace

void SandboxManager::start_cleanup_task() {
  auto ex = state_->executor;
  // What a killed predecessor's creates left behind goes first (and again on every pass, for a
  // tool of theirs that finishes late); nothing waits for it.
  boost::asio::co_spawn(
      ex,
      [manager = *this]() mutable -> boost::asio::awaitable<void> { (void)co_await sweep_interrupted_creates(manager); },
      boost::asio::detached);
  boost::asio::co_spawn(
      ex,
      [manager = *this]() mutable -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        boost::asio::steady_timer timer(ex);
        auto next = std::chrono::steady_clock::now();
        while (true) {
          // An absolute schedule: ticks missed during a long pass complete at once.
          timer.expires_at(next);
          co_await timer.async_wait(boost::asio::use_awaitable);
          next += manager.state_->cleanup_period;
          (void)co_await sweep_interrupted_creates(manager);
          co_await manager.cleanup_pass();
        }
      },
      boost::asio::detached);
}

boost::asio::awaitable<void> SandboxManager::cleanup_pass() {
  auto& s = *state_;
  if (auto n = co_await prune(s.provision_tracker, s.clock(), std::chrono::seconds(1800))) {
    spdlog::info("Cleaned up {} stale provision tracker entries", n);
  }
  if (auto n = co_await prune(s.restart_tracker, s.clock(), std::chrono::seconds(600))) {
    spdlog::info("Cleaned up {} stale restart tracker entries", n);
  }

  std::vector<std::string> expired;
  {
    auto now = s.clock();
    auto g = co_await s.sandboxes.lock.read();
    for (const auto& [id, meta] : s.sandboxes.map) {
      if (meta.ttl.count() == 0 || now < meta.expires_at) continue;
      spdlog::info("Cleanup: sandbox {} TTL expired (ttl={}s, uptime={}s, expired_by={}s)", id, meta.ttl.count(),
                   whole_seconds(now - meta.created_instant), whole_seconds(now - meta.expires_at));
      expired.push_back(id);
    }
  }
  if (expired.empty()) co_return;
  spdlog::info("Found {} expired sandbox(es), cleaning up...", expired.size());
  for (auto& id : expired) co_await cleanup_expired_sandbox(std::move(id));
}

boost::asio::awaitable<void> SandboxManager::cleanup_expired_sandbox(std::string id) {
  auto& s = *state_;
  spdlog::info("Evaluating expired sandbox for TTL cleanup: {}", id);
  auto proxies = co_await s.proxy_index.get_proxies_by_sandbox(id);
  if (!proxies.empty()) {
    std::vector<std::string> subdomains;
    for (const auto& [subdomain, entry] : proxies) subdomains.push_back(subdomain);
    spdlog::warn("Cleanup: skipping TTL stop for sandbox {} because it has {} active proxy endpoint(s) {}", id,
                 proxies.size(), subdomains);
    for (const auto& [subdomain, entry] : proxies) {
      spdlog::info("Cleanup: active proxy entry detail for sandbox {}: subdomain={} port={} host_port={} sandbox_ip={}",
                   id, subdomain, entry.port, optional_text(entry.host_port), optional_text(entry.sandbox_ip));
    }
    co_return;
  }

  // A stop like any other: never beside a start, restart or rehydration of the same sandbox.
  auto guard = co_await lock_lifecycle(id);
  // Checked again under the mutex: a start or restart that held it has renewed the expiry (or a
  // stop has ended the sandbox), and the sandbox is no longer due.
  {
    auto now = s.clock();
    auto g = co_await s.sandboxes.lock.read();
    auto it = s.sandboxes.map.find(id);
    if (it == s.sandboxes.map.end() || it->second.ttl.count() == 0 || now < it->second.expires_at) {
      spdlog::info("Cleanup: sandbox {} is no longer due for TTL stop", id);
      co_return;
    }
  }
  co_await publish_usage_stopped(id, "expired");
  co_await kill_tunnels_for(id, "Killed SSH tunnel for expired sandbox: {}");

  {
    auto g = co_await s.sandboxes.lock.read();
    if (auto it = s.sandboxes.map.find(id); it != s.sandboxes.map.end()) {
      // The record on disk may hold what memory never has (share link, micro id, guest address).
      auto record = it->second.to_persisted(std::nullopt, std::nullopt);
      if (auto stored = s.persistence.load_sandbox_metadata(id)) {
        record.link_config = std::move(stored->link_config);
        record.micro_id = std::move(stored->micro_id);
        record.guest_ip = std::move(stored->guest_ip);
      }
      if (auto saved = s.persistence.save_sandbox_metadata(record); !saved) {
        spdlog::warn("Failed to persist sandbox metadata when stopping expired {}: {}", id, saved.error().message());
      }
    }
  }

  auto handle = co_await remove_handle(id, guard);
  if (!handle) {
    spdlog::warn("Cleanup: no VM handle found for expired sandbox {} (already stopped or service was restarted?)", id);
  } else {
    if (auto stopped = co_await handle->stop(); !stopped) {
      spdlog::warn("Error stopping expired sandbox {}: {}", id, stopped.error().message());
    }
    release_handle(id, std::move(handle));
  }

  {
    auto g = co_await s.sandboxes.lock.write();
    s.sandboxes.map.erase(id);
  }
  spdlog::info("Expired sandbox stopped (preserved on disk): {}", id);
}

}  // namespace kel_ctrl::sandbox
