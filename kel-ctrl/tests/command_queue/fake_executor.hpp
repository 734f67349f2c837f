/*
 * Answers the executor interface from memory. The create, start, delete, download and phase calls
 * append their arguments to public vectors, and a test sets the preset answers beforehand and
 * reads the vectors afterwards. Archive extraction differs: it does real work on the object's own
 * pool and leaves no record. The vectors have no lock, so calls and reads must not overlap on
 * different threads.
 */
#pragma once
// A sandbox manager stand-in for the command queue's tests: records what it is asked, answers
// creates with a running sandbox (or a preset error) and unpacks archives from the local store.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "command_queue/execute.hpp"
#include "command_queue/executor.hpp"
#include "runtime/blocking.hpp"

namespace kel_ctrl::test {

class FakeExecutor : public command_queue::CommandExecutor {
 public:
  explicit FakeExecutor(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  // Equality is memberwise, so a test can compare the whole `started` vector with an expected list
  // in one check.
  struct Started {
    std::string id;
    command_queue::CommandContext context;
    std::optional<models::SizeClass> size_class;
    bool operator==(const Started&) const = default;
  };

  std::vector<command_queue::CreateParams> creates;
  std::vector<Started> started;
  std::vector<std::string> deletes;
  std::vector<std::string> phases;
  // Stays in force for later creates until reset. A create that fails this way is still recorded,
  // and `on_create` still runs for it.
  std::optional<AppError> create_error;
  std::optional<AppError> delete_error;
  // The cached file's path returned for any public image.
  std::string image_path = "/cache/rerovozazuzi/node-20.ext4";
  std::vector<std::string> downloads;  // "s3:<key>:<image>" or "libvirt:<key>:<image>:<format>"

  // Called as each create begins, before it answers.
  std::function<void(const command_queue::CreateParams&)> on_create;

  boost::asio::awaitable<Result<models::SandboxInfo>> create_with_id(command_queue::CreateParams params) override {
    creates.push_back(params);
    if (on_create) on_create(params);
    if (create_error) co_return std::unexpected(*create_error);
    models::SandboxInfo info;
    // The call is already in `creates`, so numbering starts at "sb-fake1". Failed creates and
    // those with their own id use up a number too: one failure, then a create without an id, gives
    // "sb-fake2".
    info.id = params.id ? *params.id : "sb-fake" + std::to_string(creates.size());
    info.name = params.name;
    info.sandbox_type = params.sandbox_type;
    info.status = models::SandboxStatus::Running;
    info.image = params.image;
    info.backend_type = params.backend_type;
    info.mounts = params.mounts;
    info.ttl_seconds = params.ttl_seconds;
    co_return info;
  }
  boost::asio::awaitable<void> record_sandbox_started(std::string id, command_queue::CommandContext context,
                                                      std::optional<models::SizeClass> size_class) override {
    started.push_back({std::move(id), std::move(context), size_class});
    co_return;
  }
  boost::asio::awaitable<Result<void>> delete_sandbox(std::string id) override {
    deletes.push_back(id);
    if (delete_error) co_return std::unexpected(*delete_error);
    co_return ok();
  }
  boost::asio::awaitable<Result<std::string>> download_s3_image(std::string key, std::string image) override {
    downloads.push_back("s3:" + key + ":" + image);
    co_return image_path;
  }
  boost::asio::awaitable<Result<std::string>> download_s3_libvirt_image(std::string key, std::string image,
                                                                        std::string format) override {
    downloads.push_back("libvirt:" + key + ":" + image + ":" + format);
    co_return image_path;
  }
  boost::asio::awaitable<Result<void>> extract_cloud_archive(std::string key, std::filesystem::path dest) override {
    // The lambda refers to `key` and `dest` in this coroutine's frame. Awaiting the work here
    // keeps them alive while a pool thread reads them.
    co_return co_await runtime::blocking(pool_, [&] { return command_queue::extract_local_store_archive(key, dest); });
  }
  boost::asio::awaitable<void> set_provision_phase(std::string provision_id, std::string phase) override {
    phases.push_back(provision_id + ":" + phase);
    co_return;
  }
  Result<std::filesystem::path> data_dir() override { return data_dir_; }
  boost::asio::thread_pool& blocking_pool() override { return pool_; }

 private:
  std::filesystem::path data_dir_;
  // Declared last, so it is destroyed first and its threads are joined while `data_dir_` still
  // exists.
  boost::asio::thread_pool pool_{2};
};

}  // namespace kel_ctrl::test
