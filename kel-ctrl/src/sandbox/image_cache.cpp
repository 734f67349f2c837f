// The image cache's S3 downloads, shared by the command queue, create from archive and prewarm.
#include <filesystem>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "sandbox/manager.hpp"
#include "utils/data_dir.hpp"
#include "utils/debug_quote.hpp"
#include "utils/unicode_text.hpp"

namespace kel_ctrl::sandbox {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kS3Off = "S3 storage is not configured; cannot download cloud image";

// The log lines of one image cache.
struct CacheLines {
  // These are format strings handed over through fmt::runtime, so the compiler does not check them
  // against their arguments. One with more placeholders than its call fills fails only when it is
  // logged.
  std::string_view cached;    // "{}" = the file
  std::string_view waited;    // "{}" = the file
  std::string_view fetching;  // "{}" = the key, then the file
};

// fetch_cached_image holds its lines by reference across suspensions, so they must outlive the
// coroutine, as these namespace constants do.
constexpr CacheLines kFirecrackerLines{"Firecracker image already cached at {}",
                                       "Firecracker image became cached while waiting at {}",
                                       "Downloading Firecracker image from S3 key '{}' to {}"};
constexpr CacheLines kLibvirtLines{"Libvirt public image already cached at {}",
                                   "Libvirt public image became cached while waiting at {}",
                                   "Downloading libvirt public image from S3 key '{}' to {}"};

std::string quoted(const fs::path& p) { return utils::debug_quoted(p.string()); }

bool present(const fs::path& p) {
  std::error_code ec;
  // The first test looks at the link itself, so a symbolic link whose target is gone still counts
  // as present and no download is started for it.
  return fs::exists(fs::symlink_status(p, ec)) || fs::exists(p, ec);
}

Result<void> create_images_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Success is judged by ec alone, because create_directories also returns false when the
  // directory already exists.
  if (ec) {
    return std::unexpected(
        AppError::sandbox_creation_failed(fmt::format("Cannot create images directory: {}", ec.message())));
  }
  return ok();
}

// The cached file, downloaded once: looked for before and after taking the file's download lock,
// which is held across the download. Answers the file's path as text.
boost::asio::awaitable<Result<std::string>> fetch_cached_image(SandboxManager& manager, std::string key, fs::path file,
                                                               const CacheLines& lines) {
  // Both callers have already refused the request when no storage is configured; it is not tested
  // again here.
  auto store = manager.state().s3_storage;
  // One text is both lock key and answer. Requests for the same file share a lock even if their S3
  // keys differ, and the later one gets the file that the earlier one fetched.
  const std::string lock_key = utils::utf8_lossy(file.string());
  // This first look takes no lock, so an image already on disk is answered without waiting.
  if (present(file)) {
    spdlog::info(fmt::runtime(lines.cached), quoted(file));
    co_return lock_key;
  }
  auto lock = manager.image_download_lock(lock_key);
  Result<void> fetched = ok();
  {
    auto guard = co_await lock->write();
    // The second look prevents a repeated download: if A and B both miss the file above, A fetches
    // it under the lock while B waits, and B then finds it here.
    if (present(file)) {
      spdlog::info(fmt::runtime(lines.waited), quoted(file));
    } else {
      spdlog::info(fmt::runtime(lines.fetching), key, quoted(file));
      fetched = co_await store->download_to_file(std::move(key), file);
    }
  }
  // A failed download is kept in fetched instead of returned from the block, so this line runs
  // after success and failure alike. The block has ended by now, so the guard is gone before the
  // lock's entry is released.
  manager.release_image_download_lock(lock_key);
  if (!fetched) co_return std::unexpected(std::move(fetched).error());
  co_return lock_key;
}

// An image name or format on its own: "..", '/' and NUL are refused whatever they compose.
Result<void> check_name_part(std::string_view what, std::string_view part) {
  // Only a part that is exactly ".." is refused, so "a..b" passes, and so does an empty part.
  if (part == ".." || part.find('/') != std::string_view::npos || part.find('\0') != std::string_view::npos)
    return std::unexpected(AppError::invalid_request(fmt::format("Invalid {}: {}", what, utils::debug_quoted(part))));
  return ok();
}

}  // namespace

Result<void> check_image_file_name(std::string_view file_name) {
  // Judges the composed name, which must be a single component so that joining it to the images
  // directory stays directly inside it. The parts alone do not settle that: image "." with an
  // empty format passes check_name_part twice but composes to "..".
  if (file_name.empty() || file_name == "." || file_name == ".." || file_name.find('/') != std::string_view::npos ||
      file_name.find('\0') != std::string_view::npos) {
    return std::unexpected(AppError::invalid_request(
        fmt::format("Invalid image name or format: {} is not a plain file name", utils::debug_quoted(file_name))));
  }
  return ok();
}

boost::asio::awaitable<Result<std::string>> SandboxManager::download_s3_image(std::string key, std::string image) {
  if (!state_->s3_storage) co_return std::unexpected(AppError::s3_config_error(std::string(kS3Off)));
  // The image is checked before the suffix is added, because ".." would become "...ext4", which
  // the file name check accepts. Both checks come before the directory is created, so a refused
  // name leaves nothing on disk.
  if (auto checked = check_name_part("image name", image); !checked) co_return std::unexpected(checked.error());
  const std::string file_name = image + ".ext4";
  if (auto checked = check_image_file_name(file_name); !checked) co_return std::unexpected(checked.error());
  auto dir = utils::get_firecracker_images_dir();
  if (!dir) {
    co_return std::unexpected(
        AppError::sandbox_creation_failed(fmt::format("Cannot determine images directory: {}", dir.error().message())));
  }
  if (auto made = create_images_dir(*dir); !made) co_return std::unexpected(made.error());
  co_return co_await fetch_cached_image(*this, std::move(key), *dir / file_name, kFirecrackerLines);
}

boost::asio::awaitable<Result<std::string>> SandboxManager::download_s3_libvirt_image(std::string key,
                                                                                      std::string image,
                                                                                      std::optional<std::string> format) {
  if (!state_->s3_storage) co_return std::unexpected(AppError::s3_config_error(std::string(kS3Off)));
  if (auto checked = check_name_part("image name", image); !checked) co_return std::unexpected(checked.error());
  // An absent format is checked as empty text, which passes; the name below then uses qcow2, so
  // image "base" gives "base.qcow2".
  if (auto checked = check_name_part("image format", format.value_or("")); !checked)
    co_return std::unexpected(checked.error());
  const std::string file_name = fmt::format("{}.{}", image, format.value_or("qcow2"));
  if (auto checked = check_image_file_name(file_name); !checked) co_return std::unexpected(checked.error());
  CO_TRY_ASSIGN(data, utils::get_tovu_data_dir());
  const fs::path dir = data / "images";
  if (auto made = create_images_dir(dir); !made) co_return std::unexpected(made.error());
  co_return co_await fetch_cached_image(*this, std::move(key), dir / file_name, kLibvirtLines);
}

boost::asio::awaitable<Result<std::string>> SandboxManager::prewarm_image(std::string key, std::string image,
                                                                         std::optional<std::string> format,
                                                                         driver::BackendType backend) {
  switch (backend) {
    case driver::BackendType::Firecracker:
      // The format is not passed on, since this path gives each file the suffix .ext4.
      co_return co_await download_s3_image(std::move(key), std::move(image));
    // kvm boots the same images as libvirt, from the same place.
    case driver::BackendType::Libvirt:
    case driver::BackendType::Kvm:
      co_return co_await download_s3_libvirt_image(std::move(key), std::move(image), std::move(format));
    default:
      // The back end is judged before the storage settings, so an unsupported one gets this error
      // even when S3 is off.
      co_return std::unexpected(AppError::invalid_request(fmt::format(
          "prewarm is only supported for firecracker, libvirt, and kvm backends (got {})", driver::debug_name(backend))));
  }
}

}  // namespace kel_ctrl::sandbox
