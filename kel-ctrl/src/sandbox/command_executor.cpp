#include "sandbox/command_executor.hpp"

#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "command_queue/execute.hpp"
#include "runtime/blocking.hpp"
#include "storage/archive.hpp"
#include "utils/data_dir.hpp"
#include "utils/debug_quote.hpp"

namespace kel_ctrl::sandbox {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kS3Off = "S3 storage is not configured; cannot download cloud image";

RestartPhase phase_from_name(std::string_view name) {
  if (name == "warming_up") return {RestartPhase::Kind::WarmingUp, {}};
  if (name == "ready") return {RestartPhase::Kind::Ready, {}};
  if (name == "failed") return RestartPhase::failed({});
  return {RestartPhase::Kind::Starting, {}};
}

// Names that become one file name in the image cache: a "/" or ".." could move the file out.
Result<void> check_cache_name(std::string_view what, std::string_view name) {
  if (name == ".." || name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return std::unexpected(AppError::invalid_request(fmt::format("Invalid {}: {}", what, name)));
  }
  return ok();
}

std::string quoted(const fs::path& p) { return utils::debug_quoted(p.string()); }

// The log lines of one image cache.
struct CacheLines {
  std::string_view cached;   // "{}" = the file
  std::string_view waited;   // "{}" = the file
  std::string_view fetching; // "{}" = the key, then the file
};

constexpr CacheLines kFirecrackerLines{"Firecracker image already cached at {}",
                                       "Firecracker image became cached while waiting at {}",
                                       "Downloading Firecracker image from S3 key '{}' to {}"};
constexpr CacheLines kLibvirtLines{"Libvirt public image already cached at {}",
                                   "Libvirt public image became cached while waiting at {}",
                                   "Downloading libvirt public image from S3 key '{}' to {}"};

// <data dir>/<sub>, created with its parents.
Result<fs::path> images_dir(const fs::path& sub) {
  auto data = utils::get_tovu_data_dir();
  if (!data) {
    return std::unexpected(
        AppError::sandbox_creation_failed(fmt::format("Cannot determine images directory: {}", data.error().message())));
  }
  const fs::path dir = *data / sub;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(
        AppError::sandbox_creation_failed(fmt::format("Cannot create images directory: {}", ec.message())));
  }
  return dir;
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

class ManagerExecutor final : public command_queue::CommandExecutor {
 public:
  ManagerExecutor(SandboxManager manager, std::shared_ptr<asio::thread_pool> pool)
      : manager_(std::move(manager)), pool_(std::move(pool)) {}

  asio::awaitable<Result<models::SandboxInfo>> create_with_id(command_queue::CreateParams params) override {
    co_return co_await manager_.create_with_id(std::move(params));
  }

  asio::awaitable<void> record_sandbox_started(std::string id, command_queue::CommandContext context,
                                               std::optional<models::SizeClass> size_class) override {
    co_await manager_.record_sandbox_started(std::move(id), std::move(context.account_id),
                                             std::move(context.user_id), size_class);
  }

  asio::awaitable<Result<void>> delete_sandbox(std::string id) override {
    co_return co_await manager_.delete_sandbox(std::move(id));
  }

  asio::awaitable<Result<std::string>> download_s3_image(std::string key, std::string image) override {
    auto store = downloads();
    if (!store) co_return std::unexpected(AppError::s3_config_error(std::string(kS3Off)));
    if (auto checked = check_cache_name("image name", image); !checked) co_return std::unexpected(checked.error());
    CO_TRY_ASSIGN(dir, images_dir(fs::path("images") / "firecracker"));
    co_return co_await fetch_cached(*store, std::move(key), dir / (image + ".ext4"), kFirecrackerLines);
  }

  asio::awaitable<Result<std::string>> download_s3_libvirt_image(std::string key, std::string image,
                                                                 std::string format) override {
    auto store = downloads();
    if (!store) co_return std::unexpected(AppError::s3_config_error(std::string(kS3Off)));
    if (auto checked = check_cache_name("image name", image); !checked) co_return std::unexpected(checked.error());
    if (auto checked = check_cache_name("image format", format); !checked) co_return std::unexpected(checked.error());
    CO_TRY_ASSIGN(dir, images_dir("images"));
    co_return co_await fetch_cached(*store, std::move(key), dir / fmt::format("{}.{}", image, format), kLibvirtLines);
  }

  // The local store's file when it is there, else object storage when configured, else the
  // local store's own failure.
  asio::awaitable<Result<void>> extract_cloud_archive(std::string key, fs::path dest) override {
    if (auto checked = storage::validate_storage_key(key); !checked) co_return std::unexpected(checked.error());
    if (auto store = downloads()) {
      auto local = storage::local_cloud_archive_path(key);
      if (!local || !present(*local)) co_return co_await store->download_and_extract_archive(std::move(key), std::move(dest));
    }
    co_return co_await runtime::blocking(*pool_, [&] { return command_queue::extract_local_store_archive(key, dest); });
  }

  asio::awaitable<void> set_provision_phase(std::string provision_id, std::string phase) override {
    co_await manager_.set_provision_phase(std::move(provision_id), phase_from_name(phase));
  }

  Result<fs::path> data_dir() override { return utils::get_tovu_data_dir(); }
  asio::thread_pool& blocking_pool() override { return *pool_; }

 private:
  std::shared_ptr<ObjectDownloads> downloads() const {
    return std::dynamic_pointer_cast<ObjectDownloads>(manager_.state().s3_storage);
  }

  // The cached file, downloaded once: looked for before and after taking the file's download
  // lock, which is held across the download.
  asio::awaitable<Result<std::string>> fetch_cached(ObjectDownloads& store, std::string key, fs::path file,
                                                    const CacheLines& lines) {
    if (present(file)) {
      spdlog::info(fmt::runtime(lines.cached), quoted(file));
      co_return file.string();
    }
    const std::string lock_key = file.string();
    auto lock = manager_.image_download_lock(lock_key);
    Result<void> fetched = ok();
    {
      auto guard = co_await lock->write();
      if (present(file)) {
        spdlog::info(fmt::runtime(lines.waited), quoted(file));
      } else {
        spdlog::info(fmt::runtime(lines.fetching), key, quoted(file));
        fetched = co_await store.download_to_file(std::move(key), file);
      }
    }
    manager_.release_image_download_lock(lock_key);
    if (!fetched) co_return std::unexpected(std::move(fetched).error());
    co_return file.string();
  }

  SandboxManager manager_;
  std::shared_ptr<asio::thread_pool> pool_;
};

}  // namespace

std::shared_ptr<command_queue::CommandExecutor> make_command_executor(SandboxManager manager,
                                                                      std::shared_ptr<asio::thread_pool> pool) {
  return std::make_shared<ManagerExecutor>(std::move(manager), std::move(pool));
}

}  // namespace kel_ctrl::sandbox
