#pragma once
// A back end for manager tests: counts what the manager asks of it. Its handles run "long"
// until the test releases them or the handle is stopped (then it answers exit code 137, as a
// killed command does), and report running between start and stop.
#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "driver/driver.hpp"

namespace kel_ctrl::test {

struct BackendCalls {
  std::atomic<int> creates{0};
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::atomic<int> released{0};
  std::atomic<bool> long_running{false};  // a "long" command is inside execute
  std::atomic<bool> release_long{false};
  std::atomic<bool> fail_start{false};
  std::atomic<bool> hang_metrics{false};  // get_metrics waits until cleared
  driver::CreateParams last_params;
};

class CountingHandle : public driver::VmHandle {
 public:
  // `running`: a handle over something that already runs (a reattached container).
  explicit CountingHandle(std::shared_ptr<BackendCalls> calls, bool running = false)
      : calls_(std::move(calls)), running_(running) {}
  ~CountingHandle() override { ++calls_->released; }

  driver::Task<void> start() override {
    ++calls_->starts;
    if (calls_->fail_start) co_return std::unexpected(AppError::sandbox_creation_failed("start refused"));
    running_ = true;
    co_return Result<void>{};
  }
  driver::Task<void> stop() override {
    ++calls_->stops;
    running_ = false;
    stopped_ = true;
    co_return Result<void>{};
  }
  // Ends what runs, as every handle's destroy does; counted as no stop.
  driver::Task<void> destroy() override {
    running_ = false;
    stopped_ = true;
    co_return Result<void>{};
  }
  driver::Task<models::ExecuteCommandResponse> execute(std::string command) override {
    if (command == "long") {
      calls_->long_running = true;
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
      while (!calls_->release_long && !stopped_) {
        t.expires_after(std::chrono::milliseconds(5));
        co_await t.async_wait(boost::asio::use_awaitable);
      }
      calls_->long_running = false;
      if (stopped_) {
        co_return models::ExecuteCommandResponse{.output = "killed", .stdout = "killed", .stderr = "", .exit_code = 137};
      }
    }
    co_return models::ExecuteCommandResponse{.output = command, .stdout = command, .stderr = "", .exit_code = 0};
  }
  driver::Task<void> run_interactive_shell(std::optional<std::string>) override {
    co_return std::unexpected(AppError::invalid_request("no shell"));
  }
  boost::asio::awaitable<driver::VmMetrics> get_metrics() override {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    while (calls_->hang_metrics) {
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    co_return driver::VmMetrics{.running = running_};
  }
  std::optional<driver::VmAddresses> vm_addresses() const override {
    return driver::VmAddresses{"192.168.64.1", "192.168.64.9"};
  }

 private:
  std::shared_ptr<BackendCalls> calls_;
  bool running_ = false;
  std::atomic<bool> stopped_{false};
};

class CountingBackend : public driver::VmBackend {
 public:
  CountingBackend(driver::BackendType kind, std::shared_ptr<BackendCalls> calls) : kind_(kind), calls_(std::move(calls)) {}
  driver::Task<std::unique_ptr<driver::VmHandle>> create_sandbox(const driver::CreateParams& params) const override {
    ++calls_->creates;
    calls_->last_params = params;
    co_return std::make_unique<CountingHandle>(calls_);
  }
  bool supports_sandbox_type(models::SandboxType type) const override { return type != models::SandboxType::Node; }
  driver::BackendType backend_type() const override { return kind_; }

 private:
  driver::BackendType kind_;
  std::shared_ptr<BackendCalls> calls_;
};

}  // namespace kel_ctrl::test
