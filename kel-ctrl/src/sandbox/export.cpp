// Streaming a running sandbox's root file system as a tar archive.
#include "sandbox/manager.hpp"

namespace kel_ctrl::sandbox {

boost::asio::awaitable<Result<void>> SandboxManager::export_rootfs_tar(std::string sandbox_id,
                                                                       driver::RootfsExportOpts opts,
                                                                       driver::AsyncWriter& out) {
  // The handle stays in its slot under a shared lease for the whole export: lookups keep seeing
  // the sandbox live (so nothing builds a second instance of it meanwhile), a stop or restart
  // waits until the export is done, and a cancelled export cannot lose the handle.
  auto lease = co_await lease_shared(sandbox_id);
  bool running = false;
  if (lease) {
    auto metrics = co_await lease->handle().get_metrics();
    running = metrics.running;
  }
  if (!running) {
    lease.reset();  // a start may need the slot
    auto started = co_await ensure_running(sandbox_id);
    if (!started) co_return std::unexpected(std::move(started).error());
    lease = co_await lease_shared(sandbox_id);
    // A slug finds a sandbox to start but names no slot.
    if (!lease) co_return std::unexpected(AppError::sandbox_not_found(sandbox_id));
  }
  co_return co_await lease->handle().export_rootfs_tar(out, std::move(opts));
}

}  // namespace kel_ctrl::sandbox
