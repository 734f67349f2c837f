#pragma once
// Linux VM images: fetching one from the image store (checksum-checked), and deciding whether
// an image folder is usable.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "result.hpp"

namespace kel_ctrl::driver::apple_virt {

// The store's name for the platform; our store keeps x86_64 images under it.
inline constexpr std::string_view kImagePlatform = "macos-arm64";
// A placeholder: deployments point TOVU_APPLE_VIRT_IMAGE_BASE_URL at their store.
inline constexpr std::string_view kDefaultImageBaseUrl = "https://images.tovvm.invalid";

struct ImageUrls {
  std::string version_url;
  std::optional<std::string> versioned_archive_url;
  std::optional<std::string> versioned_checksum_url;
  std::string latest_archive_url;
  std::string latest_checksum_url;
};

// TOVU_APPLE_VIRT_IMAGE_BASE_URL or the default, without trailing '/'.
std::string image_base_url();
ImageUrls per_name_image_urls(std::string_view base_url, std::string_view name,
                              std::optional<std::string_view> version);
// <data dir>/images/apple_virt.
Result<std::filesystem::path> images_base_dir();

boost::asio::awaitable<Result<std::string>> fetch_text(std::string url);
// The lower-case hex SHA-256 of the bytes written to `dest`.
boost::asio::awaitable<Result<std::string>> download_to_file_with_sha256(std::string url, std::filesystem::path dest);
void print_download_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total,
                             std::chrono::duration<double> elapsed, bool interactive);
// The text print_download_progress writes (without the terminal control or newline).
std::string download_progress_line(std::uint64_t downloaded, std::optional<std::uint64_t> total,
                                   std::chrono::duration<double> elapsed);

Result<std::filesystem::path> find_image_dir_in_extract(const std::filesystem::path& extract, std::string_view name);
Result<void> validate_apple_virt_image_dir(const std::filesystem::path& dir);

// Downloads, checks, unpacks and installs image `name` at `target`; `target` changes only when
// everything before succeeded.
boost::asio::awaitable<Result<void>> ensure_image(std::string name, std::filesystem::path target);

}  // namespace kel_ctrl::driver::apple_virt
