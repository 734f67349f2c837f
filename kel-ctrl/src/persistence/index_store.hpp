#pragma once
// The part every JSON index file shares: a map in memory behind a read-write lock, loaded once
// from its file and written back whole after each change.
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "codec/reader.hpp"
#include "result.hpp"

namespace kel_ctrl::persistence {

// How one index names itself in its messages: "Proxy"/"proxy"/"proxies".
struct IndexWords {
  std::string_view file;    // "proxies.json"
  std::string_view title;   // "Proxy"
  std::string_view noun;    // "proxy"
  std::string_view plural;  // "proxies"
};

namespace index_file {
// The file's text, or none when nothing exists at `path` (logged).
Result<std::optional<std::string>> read_text(const std::filesystem::path& path, const IndexWords& words);
AppError deserialize_failed(const IndexWords& words, const codec::DecodeError& error);
void log_loaded(const IndexWords& words, std::size_t count);
// Writes `{}` to a new index file (logged).
Result<void> create_empty(const std::filesystem::path& path, const IndexWords& words);
// Two-space pretty form; the text of an empty map is `{}`.
Result<std::string> pretty_text(const nlohmann::ordered_json& value, const IndexWords& words);
Result<void> replace(const std::filesystem::path& path, std::string_view text, const IndexWords& words);
}  // namespace index_file

template <class Map>
class IndexStore {
 public:
  // Reads `<dir>/<words.file>`, or creates it holding `{}` when nothing is there.
  static Result<IndexStore> open(const std::filesystem::path& dir, const IndexWords& words) {
    auto path = dir / words.file;
    auto text = TRY(index_file::read_text(path, words));
    Map map;
    if (text) {
      auto loaded = codec::read_json<Map>(*text);
      if (!loaded) return std::unexpected(index_file::deserialize_failed(words, loaded.error()));
      map = std::move(*loaded);
      index_file::log_loaded(words, map.size());
    } else {
      TRY(index_file::create_empty(path, words));
    }
    return IndexStore(std::move(path), std::move(map), words);
  }

  IndexStore(IndexStore&& o) noexcept : path_(std::move(o.path_)), map_(std::move(o.map_)), words_(o.words_) {}

  template <class Fn>
  decltype(auto) read(Fn&& fn) const {
    std::shared_lock lock(mutex_);
    return std::forward<Fn>(fn)(std::as_const(map_));
  }

  template <class Fn>
  decltype(auto) write(Fn&& fn) {
    std::unique_lock lock(mutex_);
    return std::forward<Fn>(fn)(map_);
  }

  // `to_json(map)` gives the file's JSON value. Saves run one at a time, each writing the map as
  // it stands when that save begins, so the file never falls back to an older state.
  template <class ToJson>
  Result<void> save(ToJson&& to_json) const {
    std::lock_guard order(save_mutex_);
    auto text = TRY(read([&](const Map& m) { return index_file::pretty_text(to_json(m), words_); }));
    return index_file::replace(path_, text, words_);
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  IndexStore(std::filesystem::path path, Map map, const IndexWords& words)
      : path_(std::move(path)), map_(std::move(map)), words_(words) {}

  std::filesystem::path path_;
  mutable std::shared_mutex mutex_;
  Map map_;
  mutable std::mutex save_mutex_;
  IndexWords words_;
};

}  // namespace kel_ctrl::persistence
