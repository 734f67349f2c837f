#include "sandbox/cloud_image.hpp"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "daemon/args.hpp"
#include "http/client.hpp"
#include "http/stream_get.hpp"
#include "persistence/durable_file.hpp"
#include "persistence/persistence_manager.hpp"
#include "runtime/blocking.hpp"
#include "sandbox/manager.hpp"
#include "utils/text.hpp"
#include "utils/data_dir.hpp"
#include "utils/part_file.hpp"
#include "utils/public_images.hpp"
#include "utils/stored_token.hpp"
#include "utils/unicode_text.hpp"

namespace kel_ctrl::sandbox {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCloudPrefix = "(cloud) ";
constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr auto kTotalTimeout = std::chrono::seconds(600);
// Enough of an error answer's body for the message.
constexpr std::size_t kMaxErrorBody = 64 * 1024;

std::string cloud_base_url() {
  const char* env = ::getenv("TOVU_CLOUD_URL");
  std::string_view base = env && *env ? env : tovvmd::kDefaultCloudUrl;
  return utils::trim_trailing_slashes(base);
}

// GET url into a part file in `dir`, renamed to `target` once complete. Runs on a pool thread.
Result<void> download(const std::string& url, const std::string& token, const fs::path& dir, const std::string& stem,
                      const fs::path& target) {
  std::optional<utils::PartFile> part;
  std::optional<AppError> failure;
  // Creates the part file once the answer is known to be the image.
  auto open_part = [&]() -> bool {
    if (part) return true;
    auto made = utils::PartFile::create(dir, stem);
    if (!made) {
      auto path = dir / fmt::format(".{}.partial", stem);
      failure = AppError::internal_error(fmt::format("Failed to open {}: {}", path.string(), made.error().message()));
      return false;
    }
    part.emplace(std::move(*made));
    return true;
  };

  http::Request req;
  req.url = url;
  req.headers.emplace_back("Authorization", "Bearer " + token);
  req.connect_timeout = kConnectTimeout;
  req.total_timeout = kTotalTimeout;
  req.max_response_bytes = kMaxErrorBody;
  // Each chunk is on disk before the next is read: the image never sits in memory whole.
  req.body_sink = [&](std::string_view chunk, std::optional<std::uint64_t>) -> std::expected<void, std::string> {
    if (!open_part()) return std::unexpected(std::string("part file"));
    if (auto ec = part->write(chunk)) {
      failure = AppError::internal_error(fmt::format("stream write failed: {}", ec.message()));
      return std::unexpected(ec.message());
    }
    return {};
  };
  auto resp = http::send_blocking(req);
  if (failure) return std::unexpected(std::move(*failure));
  if (!resp) {
    const auto& e = resp.error();
    // Once the image's answer has begun, a broken transfer is a broken stream.
    if (e.status >= 200 && e.status < 300)
      return std::unexpected(AppError::internal_error(fmt::format("stream read failed: {}", e.message)));
    return std::unexpected(AppError::internal_error(fmt::format("public-image download failed: {}", e.message)));
  }
  if (!resp->success()) {
    return std::unexpected(AppError::internal_error(
        fmt::format("public-image download failed ({}): {}", utils::status_text(resp->status), resp->body)));
  }
  if (!open_part()) return std::unexpected(std::move(*failure));
  if (auto done = part->commit(target); !done) {
    if (done.error().step == utils::PartFile::CommitFailure::Step::Sync) {
      return std::unexpected(AppError::internal_error(fmt::format("stream write failed: {}", done.error().error.message())));
    }
    return std::unexpected(AppError::internal_error(fmt::format("Failed to move {} to {}: {}", part->path().string(),
                                                                target.string(), done.error().error.message())));
  }
  return ok();
}


// From the cache test on: the stored token, the download into a part file and the rename.
boost::asio::awaitable<Result<std::string>> fetch_entry(std::string name, utils::CachedCloudImage entry, fs::path dir,
                                                        std::string stem, fs::path target) {
  std::error_code ec;
  if (fs::exists(target, ec)) {
    spdlog::info("Cloud image '{}' already cached at {}", name, target.string());
    co_return entry.name;
  }
  auto token = utils::load_stored_access_token();
  if (!token) {
    co_return std::unexpected(
        AppError::invalid_request("Pulling cloud images requires authentication — run `tovvm login` first"));
  }
  const std::string url =
      fmt::format("{}/public-images/{}", cloud_base_url(), utils::percent_encode_component(entry.id));
  spdlog::info("Pulling cloud image '{}' (id={}, size~{} bytes) to {}", name, entry.id, entry.size_bytes,
               target.string());
  // A part file an earlier failed pull left under the shared name.
  fs::remove(dir / fmt::format(".{}.partial", stem), ec);

  // By reference: g++ 12 mishandles lambdas that own captures inside coroutines.
  auto done = co_await runtime::blocking(http::download_pool(), [&] { return download(url, *token, dir, stem, target); });
  if (!done) co_return std::unexpected(std::move(done).error());
  spdlog::info("Pulled cloud image '{}' to {}", name, target.string());
  co_return entry.name;
}

boost::asio::awaitable<Result<std::string>> pull_cloud_image(std::string image, SandboxManager* manager) {
  if (!image.starts_with(kCloudPrefix)) co_return image;
  const std::string name(utils::trim_ascii_space(std::string_view(image).substr(kCloudPrefix.size())));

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

  if (!manager) co_return co_await fetch_entry(name, *entry, dir, stem, target);
  // Held from the second cache test to the rename: concurrent pulls of one image download once.
  const std::string lock_key = utils::utf8_lossy(target.string());
  auto lock = manager->image_download_lock(lock_key);
  Result<std::string> pulled = std::unexpected(AppError::internal_error("cloud image pull did not run"));
  {
    auto guard = co_await lock->write();
    pulled = co_await fetch_entry(name, *entry, dir, stem, target);
  }
  manager->release_image_download_lock(lock_key);
  co_return pulled;
}

}  // namespace

boost::asio::awaitable<Result<std::string>> pull_cloud_image_if_tagged(std::string image) {
  co_return co_await pull_cloud_image(std::move(image), nullptr);
}

boost::asio::awaitable<Result<std::string>> pull_cloud_image_if_tagged(SandboxManager& manager, std::string image) {
  co_return co_await pull_cloud_image(std::move(image), &manager);
}

}  // namespace kel_ctrl::sandbox
