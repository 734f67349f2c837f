/*
 * Tracks restarts and provisioning in two maps of the manager's state, each under its own lock. A
 * begin call claims a key by inserting an entry and is refused while one exists; later calls read
 * or change that entry, and clearing it frees the key for the next attempt. The proxy address
 * update stands apart and works on the proxy index.
 */
#include "sandbox/trackers.hpp"

#include "sandbox/manager.hpp"

#include <fmt/format.h>

namespace kel_ctrl::sandbox {

std::string_view RestartPhase::name() const {
  switch (kind) {
    case Kind::Starting: return "starting";
    case Kind::WarmingUp: return "warming_up";
    case Kind::Ready: return "ready";
    case Kind::Failed: return "failed";
  }
  // Reached only if `kind` holds a value outside the enumerators. With no default case, the
  // compiler can warn when a new enumerator is left out above.
  return "starting";
}

namespace {

// The check and the insertion share one exclusive lock, so of two concurrent callers only one gets
// true. `make` runs only for a vacant key, and before the key is moved into the map.
template <class State, class Make>
boost::asio::awaitable<bool> try_begin(LockedMap<std::map<std::string, State>>& tracker, std::string key, Make make) {
  auto g = co_await tracker.lock.write();
  if (tracker.map.contains(key)) co_return false;
  auto value = make(key);
  tracker.map.emplace(std::move(key), std::move(value));
  co_return true;
}

template <class State>
boost::asio::awaitable<std::optional<State>> get(LockedMap<std::map<std::string, State>>& tracker, std::string key) {
  auto g = co_await tracker.lock.read();
  auto it = tracker.map.find(key);
  if (it == tracker.map.end()) co_return std::nullopt;
  // Returns a copy, since the entry may change or vanish once the lock is released.
  co_return it->second;
}

// Nearly every forwarded request clears an entry that is not there: readers share the lock, and
// only a present entry is worth the exclusive one.
template <class State>
boost::asio::awaitable<void> clear(LockedMap<std::map<std::string, State>>& tracker, std::string key) {
  {
    auto g = co_await tracker.lock.read();
    if (!tracker.map.contains(key)) co_return;
  }
  // The entry may have been removed between the two locks; erasing an absent key does nothing.
  auto g = co_await tracker.lock.write();
  tracker.map.erase(key);
}

}  // namespace

boost::asio::awaitable<bool> SandboxManager::try_begin_restart(std::string sandbox_id) {
  auto at = co_await try_begin_restart_at(std::move(sandbox_id));
  co_return at.has_value();
}

// The time is set inside the callback, which runs only on insertion, so an empty result means a
// restart is already tracked. The returned time equals the entry's `started_at` and can be given
// to clear_restart_state_if.
boost::asio::awaitable<std::optional<models::MonoTime>> SandboxManager::try_begin_restart_at(std::string sandbox_id) {
  auto& clock = state_->clock;
  std::optional<models::MonoTime> at;
  co_await try_begin(state_->restart_tracker, std::move(sandbox_id), [&](const std::string& id) {
    at = clock();
    return RestartState{id, {}, *at};
  });
  co_return at;
}

// Erases only the restart that began at the given time. If one begun at 10 was cleared and another
// began at 20, a late call with 10 leaves the newer entry alone.
boost::asio::awaitable<void> SandboxManager::clear_restart_state_if(std::string sandbox_id,
                                                                    models::MonoTime started_at) {
  auto g = co_await state_->restart_tracker.lock.write();
  auto& map = state_->restart_tracker.map;
  if (auto it = map.find(sandbox_id); it != map.end() && it->second.started_at == started_at) map.erase(it);
}

boost::asio::awaitable<Result<void>> SandboxManager::update_proxy_ip(std::string subdomain, std::string ip) {
  auto entry = co_await state_->proxy_index.get_proxy_by_subdomain(subdomain);
  if (!entry)
    co_return std::unexpected(AppError::persistence_error(fmt::format("Proxy entry not found for subdomain: {}", subdomain)));
  // An unchanged address succeeds without writing to the index.
  if (entry->sandbox_ip == ip) co_return Result<void>{};
  co_return co_await state_->proxy_index.update_proxy_ip(std::move(subdomain), std::move(ip));
}

boost::asio::awaitable<std::optional<RestartState>> SandboxManager::get_restart_state(std::string sandbox_id) {
  co_return co_await get(state_->restart_tracker, std::move(sandbox_id));
}

// Replaces the whole entry, including its start time, or creates it when absent.
boost::asio::awaitable<void> SandboxManager::set_restart_state(std::string sandbox_id, RestartState state) {
  auto g = co_await state_->restart_tracker.lock.write();
  state_->restart_tracker.map.insert_or_assign(std::move(sandbox_id), std::move(state));
}

boost::asio::awaitable<void> SandboxManager::clear_restart_state(std::string sandbox_id) {
  co_await clear(state_->restart_tracker, std::move(sandbox_id));
}

boost::asio::awaitable<bool> SandboxManager::try_begin_provision(std::string key) {
  auto& clock = state_->clock;
  co_return co_await try_begin(state_->provision_tracker, std::move(key),
                               [&](const std::string& k) { return ProvisionState{k, {}, clock()}; });
}

boost::asio::awaitable<std::optional<ProvisionState>> SandboxManager::get_provision_state(std::string key) {
  co_return co_await get(state_->provision_tracker, std::move(key));
}

// An existing entry keeps its start time and changes only its phase; a missing one is created as
// starting now.
boost::asio::awaitable<void> SandboxManager::set_provision_phase(std::string key, RestartPhase phase) {
  auto g = co_await state_->provision_tracker.lock.write();
  auto& map = state_->provision_tracker.map;
  if (auto it = map.find(key); it != map.end()) {
    it->second.phase = std::move(phase);
  } else {
    // The key is needed twice, in the map and in the state, hence one copy.
    auto k = key;
    map.emplace(std::move(key), ProvisionState{std::move(k), std::move(phase), state_->clock()});
  }
}

boost::asio::awaitable<void> SandboxManager::clear_provision_state(std::string key) {
  co_await clear(state_->provision_tracker, std::move(key));
}

}  // namespace kel_ctrl::sandbox
