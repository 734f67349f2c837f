#pragma once
// Proxy subdomain -> the sandbox port it leads to, kept in `<sandboxes dir>/proxies.json`.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/reader.hpp"
#include "persistence/index_store.hpp"
#include "result.hpp"

namespace kel_ctrl::persistence {

struct ProxyEntry {
  std::string sandbox_id;
  std::uint16_t port = 0;  // inside the sandbox
  std::optional<std::uint16_t> host_port;
  std::optional<std::string> sandbox_ip;
  bool is_public = false;
  std::optional<std::string> account_id;
  friend bool operator==(const ProxyEntry&, const ProxyEntry&) = default;
};

using ProxyMap = std::map<std::string, ProxyEntry>;

// Copies share one map and one lock. Changes take the write lock only while they change the
// map; the file is then rewritten whole. No lock is held across a suspension.
class ProxyIndex {
 public:
  // Loads `<dir>/proxies.json`, creating it holding `{}` when it does not exist. Blocking.
  static Result<ProxyIndex> create(const std::filesystem::path& dir);

  boost::asio::awaitable<Result<void>> save_proxy_index() const;
  boost::asio::awaitable<std::optional<ProxyEntry>> get_proxy_by_subdomain(std::string subdomain) const;
  boost::asio::awaitable<std::vector<std::pair<std::string, ProxyEntry>>> get_proxies_by_sandbox(
      std::string sandbox_id) const;
  // Inserts or replaces, then saves.
  boost::asio::awaitable<Result<void>> add_proxy(std::string subdomain, ProxyEntry entry);
  // Inserts only when no entry holds the subdomain (tested under the write lock), then saves;
  // false, with nothing changed or saved, when it is taken.
  boost::asio::awaitable<Result<bool>> add_proxy_if_absent(std::string subdomain, ProxyEntry entry);
  // Saves even when the subdomain had no entry.
  boost::asio::awaitable<Result<void>> remove_proxy(std::string subdomain);
  // PersistenceError "Proxy entry not found for subdomain: <s>" when there is no entry.
  boost::asio::awaitable<Result<void>> update_proxy_host_port(std::string subdomain, std::uint16_t port);
  boost::asio::awaitable<Result<void>> update_proxy_ip(std::string subdomain, std::string ip);

  // `fn(const ProxyMap&)` under the read lock, for lookups by the routing layer; return copies,
  // not references into the map.
  template <class Fn>
  decltype(auto) read(Fn&& fn) const {
    return store_->read(std::forward<Fn>(fn));
  }

  const std::filesystem::path& path() const { return store_->path(); }

 private:
  explicit ProxyIndex(std::shared_ptr<IndexStore<ProxyMap>> store) : store_(std::move(store)) {}
  Result<void> save() const;
  template <class Change>
  Result<void> update(const std::string& subdomain, Change&& change);

  std::shared_ptr<IndexStore<ProxyMap>> store_;
};

}  // namespace kel_ctrl::persistence

KEL_CODEC_DECLARE_RECORD(kel_ctrl::persistence::ProxyEntry, "ProxyEntry")
