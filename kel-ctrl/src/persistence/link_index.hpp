#pragma once
// Share-link id -> sandbox id, kept in `<sandboxes dir>/links.json`.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "persistence/index_store.hpp"
#include "result.hpp"

namespace kel_ctrl::persistence {

using LinkMap = std::map<std::string, std::string>;

// Copies share one map and one lock, as ProxyIndex does.
class LinkIndex {
 public:
  // Loads `<dir>/links.json`, creating it holding `{}` when it does not exist. Blocking.
  static Result<LinkIndex> create(const std::filesystem::path& dir);

  // Inserts or replaces, then saves.
  boost::asio::awaitable<Result<void>> add_link(std::string link_id, std::string sandbox_id);

  // `fn(const LinkMap&)` under the read lock: a share link is resolved by its id here; return
  // copies, not references into the map.
  template <class Fn>
  decltype(auto) read(Fn&& fn) const {
    return store_->read(std::forward<Fn>(fn));
  }

  const std::filesystem::path& path() const { return store_->path(); }

 private:
  explicit LinkIndex(std::shared_ptr<IndexStore<LinkMap>> store) : store_(std::move(store)) {}

  std::shared_ptr<IndexStore<LinkMap>> store_;
};

}  // namespace kel_ctrl::persistence
