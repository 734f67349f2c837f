#include "driver/apple_vf.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "proc/child.hpp"
#include "utils/unicode_text.hpp"

namespace kel_ctrl::driver::apple_vf {

Task<void> stop_container_by_id(std::string container_id, std::chrono::milliseconds timeout) {
  spdlog::info("Apple VF: stopping container by id (container stop {})", container_id);
  proc::Command cmd{.program = "container", .args = {"stop", container_id}, .inherit_env = true};
  // A hung tool is killed and reaped rather than left behind.
  auto out = co_await proc::run(std::move(cmd), proc::CollectOptions{.timeout = timeout});
  if (!out) {
    co_return std::unexpected(
        AppError::internal_error(fmt::format("container stop failed for {}: {}", container_id, out.error().text())));
  }
  if (out->status.timed_out) {
    co_return std::unexpected(AppError::internal_error(
        fmt::format("container stop timed out for {} (daemon may be unresponsive)", container_id)));
  }
  if (out->status.success()) {
    spdlog::info("Apple VF: container stop succeeded for {}", container_id);
  } else {
    spdlog::warn("container stop for {} returned non-zero: {}", container_id, utils::utf8_lossy(out->err));
  }
  co_return Result<void>{};
}

}  // namespace kel_ctrl::driver::apple_vf
