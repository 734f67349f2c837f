/*
 * Adapts a SandboxManager to the CommandExecutor interface, so code that holds only that interface
 * can run sandbox operations. The sandbox operations move their arguments into the manager's
 * coroutine and hand back its answer, errors included, without retrying or logging. Two of them
 * reshape their input first: a started sandbox is recorded with the ids taken out of the command
 * context, and a phase name becomes a RestartPhase. The data directory and the thread pool come
 * from outside the manager; the pool is only lent out here, and no work is posted to it.
 */
#include "sandbox/command_executor.hpp"

#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "command_queue/execute.hpp"
#include "runtime/blocking.hpp"
#include "storage/archive.hpp"
#include "utils/data_dir.hpp"

namespace kel_ctrl::sandbox {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// A name outside the three listed, a misspelt one included, reads as Starting and raises no error.
// A failed phase gets an empty message, because the name is all that arrives here.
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

  // Of the context, only the account and user ids are passed on.
  asio::awaitable<void> record_sandbox_started(std::string id, command_queue::CommandContext context,
                                               std::optional<models::SizeClass> size_class) override {
    co_await manager_.record_sandbox_started(std::move(id), std::move(context.account_id),
                                             std::move(context.user_id), size_class);
  }

  asio::awaitable<Result<void>> delete_sandbox(std::string id) override {
    co_return co_await manager_.delete_sandbox(std::move(id));
  }

  asio::awaitable<Result<std::string>> download_s3_image(std::string key, std::string image) override {
    co_return co_await manager_.download_s3_image(std::move(key), std::move(image));
  }

  asio::awaitable<Result<std::string>> download_s3_libvirt_image(std::string key, std::string image,
                                                                 std::string format) override {
    co_return co_await manager_.download_s3_libvirt_image(std::move(key), std::move(image), std::move(format));
  }

  asio::awaitable<Result<void>> extract_cloud_archive(std::string key, fs::path dest) override {
    co_return co_await manager_.extract_cloud_archive(std::move(key), std::move(dest));
  }

  asio::awaitable<void> set_provision_phase(std::string provision_id, std::string phase) override {
    co_await manager_.set_provision_phase(std::move(provision_id), phase_from_name(phase));
  }

  Result<fs::path> data_dir() override { return utils::get_tovu_data_dir(); }
  asio::thread_pool& blocking_pool() override { return *pool_; }

 private:
  SandboxManager manager_;
  // Shared ownership keeps the reference from blocking_pool() valid while this executor lives. It
  // is dereferenced unchecked, so it must not be null.
  std::shared_ptr<asio::thread_pool> pool_;
};

}  // namespace

std::shared_ptr<command_queue::CommandExecutor> make_command_executor(SandboxManager manager,
                                                                      std::shared_ptr<asio::thread_pool> pool) {
  return std::make_shared<ManagerExecutor>(std::move(manager), std::move(pool));
}

}  // namespace kel_ctrl::sandbox
