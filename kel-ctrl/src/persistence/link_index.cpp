/*
 * Keeps link ids and their sandbox ids in a shared map: a change enters the map under the write
 * lock, then the whole file is rewritten, and a failed save leaves the change in memory.
 */
#include "persistence/link_index.hpp"

#include "codec/writer.hpp"

namespace kel_ctrl::persistence {

namespace {
constexpr IndexWords kLinkWords{"links.json", "Link", "link", "links"};
}  // namespace

Result<LinkIndex> LinkIndex::create(const std::filesystem::path& dir) {
  auto store = TRY(IndexStore<LinkMap>::open(dir, kLinkWords));
  return LinkIndex(std::make_shared<IndexStore<LinkMap>>(std::move(store)));
}

boost::asio::awaitable<Result<void>> LinkIndex::add_link(std::string link_id, std::string sandbox_id) {
  store_->write([&](LinkMap& m) { m.insert_or_assign(std::move(link_id), std::move(sandbox_id)); });
  co_return store_->save([](const LinkMap& m) { return codec::to_json(m); });
}

}  // namespace kel_ctrl::persistence
