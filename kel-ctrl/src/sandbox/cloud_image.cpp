#include "sandbox/cloud_image.hpp"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "daemon/args.hpp"
#include "http/stream_get.hpp"
#include "persistence/durable_file.hpp"
#include "persistence/persistence_manager.hpp"
#include "runtime/blocking.hpp"
#include "support/text.hpp"
#include "utils/data_dir.hpp"
#include "utils/part_file.hpp"
#include "utils/public_images.hpp"
#include "utils/stored_token.hpp"

namespace kel_ctrl::sandbox {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCloudPrefix = "(cloud) ";
constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr auto kTotalTimeout = std::chrono::seconds(600);

std::string trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

std::string cloud_base_url() {
  const char* env = ::getenv("TOVU_CLOUD_URL");
  std::string_view base = env && *env ? env : tovvmd::kDefaultCloudUrl;
  return support::trim_trailing_slashes(base);
}

// Creates the part file once the answer is known to be the image.
Result<void> open_part(std::optional<utils::PartFile>& part, const fs::path& dir, const std::string& stem) {
  if (part) return ok();
  auto made = utils::PartFile::create(dir, stem);
  if (!made) {
    auto path = dir / fmt::format(".{}.partial", stem);
    return std::unexpected(
        AppError::internal_error(fmt::format("Failed to open {}: {}", path.string(), made.error().message())));
  }
  part.emplace(std::move(*made));
  return ok();
}

// GET url into a part file in `dir`, renamed to `target` once complete. Runs on a pool thread.
Result<void> download(const std::string& url, const std::string& token, const fs::path& dir, const std::string& stem,
                      const fs::path& target) {
  std::optional<utils::PartFile> part;
  std::optional<AppError> failure;
  http::StreamGet request{.url = url, .headers = {{"Authorization", "Bearer " + token}},
                          .connect_timeout = kConnectTimeout, .total_timeout = kTotalTimeout};
  auto got = http::stream_get_blocking(request, [&](std::string_view chunk, std::optional<std::uint64_t>) {
    if (auto opened = open_part(part, dir, stem); !opened) {
      failure = std::move(opened).error();
      return false;
    }
    // Each chunk is on disk before the next is read: the image never sits in memory whole.
    if (auto ec = part->write(chunk)) {
      failure = AppError::internal_error(fmt::format("stream write failed: {}", ec.message()));
      return false;
    }
    return true;
  });
  if (failure) return std::unexpected(std::move(*failure));
  if (got.transport_error) {
    // Once the image's answer has begun, a broken transfer is a broken stream.
    if (got.success()) return std::unexpected(AppError::internal_error(fmt::format("stream read failed: {}", *got.transport_error)));
    return std::unexpected(AppError::internal_error(fmt::format("public-image download failed: {}", *got.transport_error)));
  }
  if (!got.success()) {
    return std::unexpected(AppError::internal_error(
        fmt::format("public-image download failed ({}): {}", support::status_text(got.status), got.error_body)));
  }
  if (auto opened = open_part(part, dir, stem); !opened) return std::unexpected(std::move(opened).error());
  if (auto done = part->commit(target); !done) {
    if (done.error().step == utils::PartFile::CommitFailure::Step::Sync) {
      return std::unexpected(AppError::internal_error(fmt::format("stream write failed: {}", done.error().error.message())));
    }
    return std::unexpected(AppError::internal_error(fmt::format("Failed to move {} to {}: {}", part->path().string(),
                                                                target.string(), done.error().error.message())));
  }
  return ok();
}

}  // namespace

boost::asio::awaitable<Result<std::string>> pull_cloud_image_if_tagged(std::string image) {
  if (!image.starts_with(kCloudPrefix)) co_return image;
  const std::string name = trim(std::string_view(image).substr(kCloudPrefix.size()));

  const auto catalogue = utils::load_public_images_cache();
  const utils::CachedCloudImage* entry = nullptr;
  for (const auto& e : catalogue) {
    if (e.name == name) {
      entry = &e;
      break;
    }
  }
  if (!entry) {
    co_return std::unexpected(AppError::invalid_request(
        fmt::format("Cloud image '{}' not in local cache — run `tovvm images list` to refresh", name)));
  }
  // Name and format become a file name in the cache folder: one plain component each.
  if (!persistence::is_valid_sandbox_id(entry->name) || !persistence::is_valid_sandbox_id(entry->format)) {
    co_return std::unexpected(AppError::invalid_request(fmt::format(
        "Cloud image '{}' has an invalid name or format in the local cache — run `tovvm images list` to refresh",
        name)));
  }

  CO_TRY_ASSIGN(dir, utils::get_firecracker_images_dir());
  if (auto ec = persistence::create_directories(dir, 0755)) {
    co_return std::unexpected(AppError::internal_error(fmt::format("Failed to create images dir: {}", ec.message())));
  }
  const std::string stem = fmt::format("{}.{}", entry->name, entry->format);
  const fs::path target = dir / stem;
  std::error_code ec;
  if (fs::exists(target, ec)) {
    spdlog::info("Cloud image '{}' already cached at {}", name, target.string());
    co_return entry->name;
  }

  auto token = utils::load_stored_access_token();
  if (!token) {
    co_return std::unexpected(
        AppError::invalid_request("Pulling cloud images requires authentication — run `tovvm login` first"));
  }
  const std::string url =
      fmt::format("{}/public-images/{}", cloud_base_url(), support::percent_encode_component(entry->id));
  spdlog::info("Pulling cloud image '{}' (id={}, size~{} bytes) to {}", name, entry->id, entry->size_bytes,
               target.string());
  // A part file an earlier failed pull left under the shared name.
  fs::remove(dir / fmt::format(".{}.partial", stem), ec);

  // By reference: g++ 12 mishandles lambdas that own captures inside coroutines.
  auto done = co_await runtime::blocking(http::download_pool(), [&] { return download(url, *token, dir, stem, target); });
  if (!done) co_return std::unexpected(std::move(done).error());
  spdlog::info("Pulled cloud image '{}' to {}", name, target.string());
  co_return entry->name;
}

}  // namespace kel_ctrl::sandbox
