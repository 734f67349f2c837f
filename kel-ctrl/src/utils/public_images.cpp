/*
 * Loads the cached image list from JSON, all or nothing: an unreadable file, a repeated key or one
 * bad entry gives an empty list rather than a partial one. load_public_images_cache finds the
 * path, reads the bytes, parses them and converts the entries through read_entry.
 */
#include "utils/public_images.hpp"

#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "utils/data_dir.hpp"
#include "utils/read_file.hpp"

namespace kel_ctrl::utils {
namespace {

using nlohmann::json;

// The four text fields are required; size_bytes may be absent and stays 0, and description may be
// absent or null. Unknown keys are ignored.
std::optional<CachedCloudImage> read_entry(const json& j) {
  if (!j.is_object()) return std::nullopt;
  CachedCloudImage image;
  for (auto [key, field] : {std::pair{"id", &image.id}, {"name", &image.name},
                            {"backend_type", &image.backend_type}, {"format", &image.format}}) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  if (const auto it = j.find("size_bytes"); it != j.end()) {
    // Refuses negative numbers, fractions and null.
    if (!it->is_number_unsigned()) return std::nullopt;
    image.size_bytes = it->get<std::uint64_t>();
  }
  if (const auto it = j.find("description"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    image.description = it->get<std::string>();
  }
  return image;
}

// Parses the list, refusing a key given twice in an entry (the parser would keep the last).
std::optional<json> parse_refusing_duplicate_keys(const std::string& text) {
  // One set of keys per object still open, the innermost last. In [{"id":"a"},{"id":"b"}] the
  // second id meets a fresh set, while in {"id":"a","id":"b"} its insertion fails and sets
  // duplicate.
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;
  auto on_event = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) open_objects.emplace_back();
    if (event == json::parse_event_t::object_end) open_objects.pop_back();
    if (event == json::parse_event_t::key && !open_objects.back().insert(parsed.get<std::string>()).second) {
      duplicate = true;
    }
    // Returning true keeps the value; duplicates are judged after the parse.
    return true;
  };
  json doc = json::parse(text, on_event, /*allow_exceptions=*/false);
  if (doc.is_discarded() || duplicate) return std::nullopt;
  return doc;
}

}  // namespace

Result<std::filesystem::path> get_public_images_cache_path() {
  const std::filesystem::path dir = TRY(get_tovu_data_dir());
  std::error_code ec;
  // An empty path has nothing to create, and the file name then stays relative to the working
  // directory.
  if (!dir.empty()) std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(AppError::internal_error(fmt::format("Failed to create data dir: {}", ec.message())));
  return dir / "public_images_cache.json";
}

std::vector<CachedCloudImage> load_public_images_cache() {
  const auto path = get_public_images_cache_path();
  if (!path) return {};
  const auto text = read_file_bytes(*path);
  if (!text) return {};
  const auto doc = parse_refusing_duplicate_keys(*text);
  if (!doc || !doc->is_array()) return {};
  std::vector<CachedCloudImage> images;
  for (const auto& entry : *doc) {
    auto image = read_entry(entry);
    if (!image) return {};
    images.push_back(std::move(*image));
  }
  return images;
}

}  // namespace kel_ctrl::utils
