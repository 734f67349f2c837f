#include "sandbox/cloud_image.hpp"

#include <curl/curl.h>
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
// Enough of an error answer's body for the message.
constexpr std::size_t kMaxErrorBody = 64 * 1024;

boost::asio::thread_pool& download_pool() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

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

struct Transfer {
  CURL* curl = nullptr;
  fs::path dir;
  std::string stem;
  std::optional<utils::PartFile> part;
  std::string error_body;
  std::optional<AppError> failure;
};

long status_of(CURL* h) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

bool is_success(long status) { return status >= 200 && status < 300; }

// Creates the part file once the answer is known to be the image.
bool open_part(Transfer& t) {
  if (t.part) return true;
  auto made = utils::PartFile::create(t.dir, t.stem);
  if (!made) {
    auto path = t.dir / fmt::format(".{}.partial", t.stem);
    t.failure = AppError::internal_error(fmt::format("Failed to open {}: {}", path.string(), made.error().message()));
    return false;
  }
  t.part.emplace(std::move(*made));
  return true;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (!is_success(status_of(t.curl))) {
    if (t.error_body.size() < kMaxErrorBody) t.error_body.append(data, std::min(len, kMaxErrorBody - t.error_body.size()));
    return len;
  }
  if (!open_part(t)) return 0;
  // Each chunk is on disk before the next is read: the image never sits in memory whole.
  if (auto ec = t.part->write(std::string_view(data, len))) {
    t.failure = AppError::internal_error(fmt::format("stream write failed: {}", ec.message()));
    return 0;
  }
  return len;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// GET url into a part file in `dir`, renamed to `target` once complete. Runs on a pool thread.
Result<void> download(const std::string& url, const std::string& token, const fs::path& dir, const std::string& stem,
                      const fs::path& target) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(AppError::internal_error("http client init failed: could not create a transfer"));
  CURL* h = curl.get();
  Transfer t{.curl = h, .dir = dir, .stem = stem};
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string auth = "Authorization: Bearer " + token;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(curl_slist_append(nullptr, auth.c_str()),
                                                                      curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kTotalTimeout).count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");

  const CURLcode rc = curl_easy_perform(h);
  if (t.failure) return std::unexpected(std::move(*t.failure));
  const long status = status_of(h);
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // Once the image's answer has begun, a broken transfer is a broken stream.
    if (is_success(status)) return std::unexpected(AppError::internal_error(fmt::format("stream read failed: {}", why)));
    return std::unexpected(AppError::internal_error(fmt::format("public-image download failed: {}", why)));
  }
  if (!is_success(status)) {
    return std::unexpected(AppError::internal_error(fmt::format(
        "public-image download failed ({}): {}", support::status_text(static_cast<unsigned>(status)), t.error_body)));
  }
  if (!open_part(t)) return std::unexpected(std::move(*t.failure));
  if (auto done = t.part->commit(target); !done) {
    if (done.error().step == utils::PartFile::CommitFailure::Step::Sync) {
      return std::unexpected(AppError::internal_error(fmt::format("stream write failed: {}", done.error().error.message())));
    }
    return std::unexpected(AppError::internal_error(fmt::format("Failed to move {} to {}: {}", t.part->path().string(),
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
  auto done = co_await runtime::blocking(download_pool(), [&] { return download(url, *token, dir, stem, target); });
  if (!done) co_return std::unexpected(std::move(done).error());
  spdlog::info("Pulled cloud image '{}' to {}", name, target.string());
  co_return entry->name;
}

}  // namespace kel_ctrl::sandbox
