#pragma once
// Turning a create request's image name into an image folder of the local cache: prebuilt
// macOS images by their meta.json, Linux images by lookup name (validated, fetched when missing).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/reader.hpp"
#include "result.hpp"

namespace kel_ctrl::image_builder_macos {

struct MacOsImageMeta {
  std::string kind;
  std::uint32_t schema_version = 0;
  std::string image_name;
  std::string os_version;
  std::string build;
  std::string hardware_model_b64;
  std::uint32_t min_cpus = 0;
  std::uint64_t min_memory_bytes = 0;
  std::uint64_t disk_size_bytes = 0;
  std::string created_at;
  friend bool operator==(const MacOsImageMeta&, const MacOsImageMeta&) = default;
};

}  // namespace kel_ctrl::image_builder_macos

KEL_CODEC_DECLARE_RECORD(kel_ctrl::image_builder_macos::MacOsImageMeta, "MacOsImageMeta")

namespace kel_ctrl::driver::apple_virt {

using image_builder_macos::MacOsImageMeta;

struct MacOsImage {
  std::filesystem::path dir;
  std::filesystem::path disk;
  std::filesystem::path aux;
  MacOsImageMeta meta;
};

// A macOS image, or a Linux image folder.
using ResolvedImage = std::variant<MacOsImage, std::filesystem::path>;

bool is_default_apple_virt_image_name(std::string_view name);
std::vector<std::string> apple_virt_image_lookup_names(std::string_view name);

// Image names become folder names in the cache: one plain component, checked before any join.
Result<void> check_apple_virt_image_name(std::string_view name);

boost::asio::awaitable<Result<ResolvedImage>> resolve_image(std::string name);
Result<std::optional<MacOsImage>> try_resolve_macos_image(const std::filesystem::path& cache, std::string_view name);
boost::asio::awaitable<Result<std::filesystem::path>> resolve_image_dir(std::filesystem::path cache, std::string name);

// The leading number of `sw_vers -productVersion`; nothing when it cannot be had.
std::optional<std::uint32_t> macos_major_version();
// "~" and "~/..." against HOME; every other path unchanged.
std::string expand_tilde(std::string_view path);

}  // namespace kel_ctrl::driver::apple_virt
