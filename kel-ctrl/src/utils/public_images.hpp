#pragma once
// The local cache of the public image catalogue, `public_images_cache.json` (read only here).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "result.hpp"

namespace kel_ctrl::utils {

struct CachedCloudImage {
  std::string id;
  std::string name;
  std::string backend_type;
  std::string format;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> description;

  bool operator==(const CachedCloudImage&) const = default;
};

// <data dir>/public_images_cache.json, creating the data directory if it is missing.
Result<std::filesystem::path> get_public_images_cache_path();

// The cached entries; empty when the file is missing, unreadable or not a valid list.
std::vector<CachedCloudImage> load_public_images_cache();

}  // namespace kel_ctrl::utils
