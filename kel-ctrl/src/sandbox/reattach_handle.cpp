#include "sandbox/reattach_handle.hpp"

#include <fmt/format.h>

namespace kel_ctrl::sandbox {

namespace {
AppError owned_elsewhere(const OwnerRecord& o) {
  return AppError::invalid_request(
      fmt::format("Sandbox {} is run by another process (pid {})", o.sandbox_id, o.owner_pid));
}
}  // namespace

driver::Task<void> ReattachHandle::start() { co_return std::unexpected(owned_elsewhere(owner_)); }
driver::Task<void> ReattachHandle::stop() { co_return std::unexpected(owned_elsewhere(owner_)); }
driver::Task<models::ExecuteCommandResponse> ReattachHandle::execute(std::string) {
  co_return std::unexpected(owned_elsewhere(owner_));
}
driver::Task<void> ReattachHandle::run_interactive_shell(std::optional<std::string>) {
  co_return std::unexpected(owned_elsewhere(owner_));
}

boost::asio::awaitable<driver::VmMetrics> ReattachHandle::get_metrics() {
  driver::VmMetrics m;
  m.running = running_ && pid_alive(static_cast<pid_t>(owner_.owner_pid));
  co_return m;
}

}  // namespace kel_ctrl::sandbox
