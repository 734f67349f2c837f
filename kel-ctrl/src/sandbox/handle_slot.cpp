#include "sandbox/handle_slot.hpp"

#include <spdlog/spdlog.h>

namespace kel_ctrl::sandbox {

boost::asio::awaitable<std::optional<SharedLease>> HandleSlot::lease_shared() {
  auto self = shared_from_this();
  auto guard = co_await lock_.read();
  if (!handle_) co_return std::nullopt;
  co_return SharedLease(std::move(self), std::move(guard));
}

boost::asio::awaitable<std::optional<ExclusiveLease>> HandleSlot::lease_exclusive() {
  auto self = shared_from_this();
  auto guard = co_await lock_.write();
  if (!handle_) co_return std::nullopt;
  co_return ExclusiveLease(std::move(self), std::move(guard));
}

void release_handle(const std::string& id, std::unique_ptr<driver::VmHandle> handle) {
  try {
    handle.reset();
  } catch (...) {
    spdlog::warn("Panic occurred while dropping handle for sandbox {} (this may be expected for Apple VF backends)",
                 id);
  }
}

}  // namespace kel_ctrl::sandbox
