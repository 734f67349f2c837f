/*
 * Maps subdomains to proxy entries in one shared store and saves the map as JSON. A change alters
 * the map under the write lock; `save` then writes the map as it stands by that time, including
 * changes other callers made in between. Lookups copy entries out under the read lock. The
 * coroutines await nothing inside, so locking and file writing run on the resuming thread without
 * a suspension.
 */
#include "persistence/proxy_index.hpp"

#include "codec/record.hpp"

namespace kel_ctrl::persistence {

using codec::field;

namespace {

constexpr IndexWords kProxyWords{"proxies.json", "Proxy", "proxy", "proxies"};

// Built on first use; the language makes the initialization of a local static thread-safe.
const auto& entry_spec() {
  using E = ProxyEntry;
  static const auto spec = codec::record<E>(
      "ProxyEntry", field("sandbox_id", &E::sandbox_id), field("port", &E::port), field("host_port", &E::host_port),
      field("sandbox_ip", &E::sandbox_ip), field("is_public", &E::is_public).or_default(),
      field("account_id", &E::account_id));
  return spec;
}

}  // namespace

Result<ProxyIndex> ProxyIndex::create(const std::filesystem::path& dir) {
  auto store = TRY(IndexStore<ProxyMap>::open(dir, kProxyWords));
  return ProxyIndex(std::make_shared<IndexStore<ProxyMap>>(std::move(store)));
}

Result<void> ProxyIndex::save() const {
  return store_->save([](const ProxyMap& m) { return codec::to_json(m); });
}

// Finds and changes the entry under one write lock, so it cannot vanish in between. `change` runs
// with that lock held and must not call back into this index, because the mutex is not recursive.
template <class Change>
Result<void> ProxyIndex::update(const std::string& subdomain, Change&& change) {
  const bool found = store_->write([&](ProxyMap& m) {
    auto it = m.find(subdomain);
    if (it == m.end()) return false;
    change(it->second);
    return true;
  });
  // Returns before the save, so an unknown subdomain leaves the file untouched.
  if (!found) {
    return std::unexpected(AppError::persistence_error("Proxy entry not found for subdomain: " + subdomain));
  }
  return save();
}

boost::asio::awaitable<Result<void>> ProxyIndex::save_proxy_index() const { co_return save(); }

boost::asio::awaitable<std::optional<ProxyEntry>> ProxyIndex::get_proxy_by_subdomain(std::string subdomain) const {
  co_return store_->read([&](const ProxyMap& m) -> std::optional<ProxyEntry> {
    auto it = m.find(subdomain);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

boost::asio::awaitable<std::vector<std::pair<std::string, ProxyEntry>>> ProxyIndex::get_proxies_by_sandbox(
    std::string sandbox_id) const {
  co_return store_->read([&](const ProxyMap& m) {
    std::vector<std::pair<std::string, ProxyEntry>> out;
    for (const auto& [subdomain, entry] : m)
      if (entry.sandbox_id == sandbox_id) out.emplace_back(subdomain, entry);
    return out;
  });
}

boost::asio::awaitable<Result<void>> ProxyIndex::add_proxy(std::string subdomain, ProxyEntry entry) {
  store_->write([&](ProxyMap& m) { m.insert_or_assign(std::move(subdomain), std::move(entry)); });
  co_return save();
}

boost::asio::awaitable<Result<bool>> ProxyIndex::add_proxy_if_absent(std::string subdomain, ProxyEntry entry) {
  // The subdomain is copied, not moved, because the rollback below needs it after a failed save.
  const bool added = store_->write([&](ProxyMap& m) { return m.try_emplace(subdomain, std::move(entry)).second; });
  if (!added) co_return false;
  auto saved = save();
  if (!saved) {
    // Nobody learnt the new subdomain, and a later save must not make the entry lasting.
    store_->write([&](ProxyMap& m) { m.erase(subdomain); });
    co_return std::unexpected(std::move(saved).error());
  }
  co_return true;
}

boost::asio::awaitable<Result<void>> ProxyIndex::remove_proxy(std::string subdomain) {
  store_->write([&](ProxyMap& m) { m.erase(subdomain); });
  // If this save fails, the entry stays removed in memory and the next successful save carries the
  // removal to the file.
  co_return save();
}

boost::asio::awaitable<Result<void>> ProxyIndex::update_proxy_host_port(std::string subdomain, std::uint16_t port) {
  co_return update(subdomain, [&](ProxyEntry& e) { e.host_port = port; });
}

boost::asio::awaitable<Result<void>> ProxyIndex::update_proxy_ip(std::string subdomain, std::string ip) {
  // `update` calls the lambda at most once, so `ip` can be moved out.
  co_return update(subdomain, [&](ProxyEntry& e) { e.sandbox_ip = std::move(ip); });
}

}  // namespace kel_ctrl::persistence

KEL_CODEC_DEFINE_RECORD(kel_ctrl::persistence::ProxyEntry, kel_ctrl::persistence::entry_spec())
