/*
 * Lets a networking test put a sandbox into a manager without starting a guest, and see which
 * commands the manager sends it. The test and its handle share one script object: execute appends
 * each command to it and takes the answer it holds at that moment, so a test can change the answer
 * between calls. make_live writes the record to disk and memory, then hands over the handle under
 * the lifecycle lock. It takes any handle, the recording one or that of a real guest double.
 */
#pragma once
// Handles for networking tests: one that records the guest commands it is given and answers
// as told, and the manager steps that make a sandbox live with such a handle.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "driver/driver.hpp"
#include "sandbox/manager.hpp"

namespace kel_ctrl::test {

struct GuestScript {
  // Guards commands, answer and hang while execute and seen() use them. backend_writes_hosts is
  // read without it, so set that one before the handle goes live.
  std::mutex mutex;
  std::vector<std::string> commands;
  models::ExecuteCommandResponse answer;
  bool hang = false;  // execute never answers
  bool backend_writes_hosts = false;  // sync_hosts_entries answers true
  // Returns a copy, so the caller can go through it while further commands arrive.
  std::vector<std::string> seen() {
    std::lock_guard g(mutex);
    return commands;
  }
};

class RecordingHandle : public driver::VmHandle {
 public:
  RecordingHandle(std::shared_ptr<GuestScript> script, std::optional<driver::VmAddresses> addrs)
      : script_(std::move(script)), addrs_(std::move(addrs)) {}
  driver::Task<void> start() override { co_return Result<void>{}; }
  driver::Task<void> stop() override { co_return Result<void>{}; }
  driver::Task<models::ExecuteCommandResponse> execute(std::string command) override {
    // Both values are copied out in the block below so that the mutex is released before the
    // coroutine can suspend. Held across the wait, it would block seen() and every other execute.
    models::ExecuteCommandResponse answer;
    bool hang;
    {
      std::lock_guard g(script_->mutex);
      script_->commands.push_back(std::move(command));
      answer = script_->answer;
      hang = script_->hang;
    }
    if (hang) {
      // An hour stands for never: the caller's own time limit is expected to end the wait. Were
      // the hour to pass, the prepared answer would still be returned.
      boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      co_await forever.async_wait(boost::asio::use_awaitable);
    }
    co_return answer;
  }
  driver::Task<void> run_interactive_shell(std::optional<std::string>) override {
    co_return std::unexpected(AppError::internal_error("no shell"));
  }
  boost::asio::awaitable<driver::VmMetrics> get_metrics() override { co_return driver::VmMetrics{.running = true}; }
  std::optional<driver::VmAddresses> vm_addresses() const override { return addrs_; }
  driver::Task<bool> sync_hosts_entries(std::vector<driver::HostEntry>) override {
    co_return script_->backend_writes_hosts;
  }

 private:
  std::shared_ptr<GuestScript> script_;
  std::optional<driver::VmAddresses> addrs_;
};

// Record in memory and on disk (its folder holds known_hosts), handle in the map.
inline boost::asio::awaitable<void> make_live(sandbox::SandboxManager manager, std::string id, std::string slug,
                                              std::unique_ptr<driver::VmHandle> handle, driver::BackendType kind) {
  auto meta = models::SandboxMeta::create(id, "App", slug, models::SandboxType::Shell, "alpine", {}, 3600,
                                          std::nullopt, kind, std::nullopt, std::nullopt);
  (void)manager.state().persistence.save_sandbox_metadata(meta.to_persisted(std::nullopt, std::nullopt));
  co_await manager.store_record(meta);
  // insert_handle takes the lifecycle guard as an argument, so the lock comes first. The guard
  // lives until the coroutine ends.
  auto guard = co_await manager.lock_lifecycle(id);
  auto replaced = co_await manager.insert_handle(id, std::move(handle), guard);
  (void)replaced;
}

}  // namespace kel_ctrl::test
