#include "sandbox/command_executor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "command_queue/execute.hpp"
#include "runtime/blocking.hpp"
#include "utils/data_dir.hpp"

namespace kel_ctrl::sandbox {
namespace {

namespace asio = boost::asio;

RestartPhase phase_from_name(std::string_view name) {
  if (name == "warming_up") return {RestartPhase::Kind::WarmingUp, {}};
  if (name == "ready") return {RestartPhase::Kind::Ready, {}};
  if (name == "failed") return RestartPhase::failed({});
  return {RestartPhase::Kind::Starting, {}};
}

class ManagerExecutor final : public command_queue::CommandExecutor {
 public:
  ManagerExecutor(SandboxManager manager, std::shared_ptr<asio::thread_pool> pool)
      : manager_(std::move(manager)), pool_(std::move(pool)) {}

  asio::awaitable<Result<models::SandboxInfo>> create_with_id(command_queue::CreateParams params) override {
    co_return co_await manager_.create_with_id(std::move(params));
  }

  void record_sandbox_started(std::string id, command_queue::CommandContext context,
                              std::optional<models::SizeClass> size_class) override {
    auto manager = manager_;
    asio::co_spawn(
        manager.state().executor,
        [manager, id = std::move(id), context = std::move(context), size_class]() mutable -> asio::awaitable<void> {
          co_await manager.record_sandbox_started(id, context.account_id, context.user_id, size_class);
        },
        asio::detached);
  }

  asio::awaitable<Result<void>> delete_sandbox(std::string id) override {
    co_return co_await manager_.delete_sandbox(std::move(id));
  }

  asio::awaitable<Result<std::string>> download_s3_image(std::string key, std::string image) override {
    co_return std::unexpected(AppError::s3_config_error("S3 storage is not configured; cannot download cloud image"));
  }

  asio::awaitable<Result<std::string>> download_s3_libvirt_image(std::string key, std::string image,
                                                                 std::string format) override {
    co_return std::unexpected(AppError::s3_config_error("S3 storage is not configured; cannot download cloud image"));
  }

  asio::awaitable<Result<void>> extract_cloud_archive(std::string key, std::filesystem::path dest) override {
    co_return co_await runtime::blocking(*pool_, [&] { return command_queue::extract_local_store_archive(key, dest); });
  }

  void set_provision_phase(std::string provision_id, std::string phase) override {
    auto manager = manager_;
    asio::co_spawn(
        manager.state().executor,
        [manager, provision_id = std::move(provision_id), phase = std::move(phase)]() mutable -> asio::awaitable<void> {
          co_await manager.set_provision_phase(provision_id, phase_from_name(phase));
        },
        asio::detached);
  }

  Result<std::filesystem::path> data_dir() override { return utils::get_tovu_data_dir(); }
  asio::thread_pool& blocking_pool() override { return *pool_; }

 private:
  SandboxManager manager_;
  std::shared_ptr<asio::thread_pool> pool_;
};

}  // namespace

std::shared_ptr<command_queue::CommandExecutor> make_command_executor(SandboxManager manager,
                                                                      std::shared_ptr<asio::thread_pool> pool) {
  return std::make_shared<ManagerExecutor>(std::move(manager), std::move(pool));
}

}  // namespace kel_ctrl::sandbox
