#pragma once
// A live sandbox handle whose root file-system export is a deterministic byte stream, written
// in pieces as a guest's tar would arrive; it can fail part way. Stands in for the one back end
// that exports, which does not run here.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "driver/driver.hpp"

namespace kel_ctrl::test {

struct ExportScript {
  std::uint64_t total = 1 << 20;                // bytes the export writes
  std::optional<std::uint64_t> fail_after;      // fail with "guest tar failed" after this many
  std::atomic<std::uint64_t> written{0};        // bytes the pipe took
  std::atomic<bool> saw_write_error{false};
  driver::RootfsExportOpts last_opts;
};

// Byte `i` of the stream.
inline char export_byte(std::uint64_t i) { return static_cast<char>((i * 2654435761u) >> 13); }

class ExportStreamHandle : public driver::VmHandle {
 public:
  explicit ExportStreamHandle(std::shared_ptr<ExportScript> script) : script_(std::move(script)) {}

  driver::Task<void> start() override { co_return Result<void>{}; }
  driver::Task<void> stop() override { co_return Result<void>{}; }
  driver::Task<models::ExecuteCommandResponse> execute(std::string command) override {
    co_return models::ExecuteCommandResponse{.output = command, .stdout = command, .stderr = "", .exit_code = 0};
  }
  driver::Task<void> run_interactive_shell(std::optional<std::string>) override {
    co_return std::unexpected(AppError::invalid_request("no shell"));
  }
  boost::asio::awaitable<driver::VmMetrics> get_metrics() override { co_return driver::VmMetrics{.running = true}; }

  driver::Task<void> export_rootfs_tar(driver::AsyncWriter& out, driver::RootfsExportOpts opts) override {
    script_->last_opts = opts;
    std::string piece(16 * 1024, '\0');
    std::uint64_t at = 0;
    while (at < script_->total) {
      if (script_->fail_after && at >= *script_->fail_after)
        co_return std::unexpected(AppError::internal_error("guest tar failed"));
      const std::uint64_t n = std::min<std::uint64_t>(piece.size(), script_->total - at);
      for (std::uint64_t i = 0; i < n; ++i) piece[i] = export_byte(at + i);
      auto ec = co_await proc::write_all(out, std::string_view(piece.data(), n));
      if (ec) {
        script_->saw_write_error = true;
        co_return std::unexpected(AppError::internal_error("Failed to write rootfs tar stream: " + ec.message()));
      }
      at += n;
      script_->written = at;
    }
    co_return Result<void>{};
  }

 private:
  std::shared_ptr<ExportScript> script_;
};

// The whole stream the handle writes, for comparison.
inline std::string export_stream(std::uint64_t total) {
  std::string s(total, '\0');
  for (std::uint64_t i = 0; i < total; ++i) s[i] = export_byte(i);
  return s;
}

}  // namespace kel_ctrl::test
