/*
 * Lends out, withdraws and drops one shared handle, with the slot's mutex guarding each look at
 * its pointer.
 */
#include "sandbox/handle_slot.hpp"

#include <spdlog/spdlog.h>

namespace kel_ctrl::sandbox {

boost::asio::awaitable<std::optional<SharedLease>> HandleSlot::lease_shared() {
  std::shared_ptr<driver::VmHandle> handle;
  {
    std::lock_guard lock(mu_);
    handle = handle_;
  }
  if (!handle) co_return std::nullopt;
  // The copy made under the lock is a reference of its own, so a retire() that comes after it
  // cannot free the object beneath this lease.
  co_return SharedLease(shared_from_this(), std::move(handle));
}

std::shared_ptr<driver::VmHandle> HandleSlot::retire() {
  std::lock_guard lock(mu_);
  return std::exchange(handle_, nullptr);
}

bool HandleSlot::retired() const {
  std::lock_guard lock(mu_);
  return handle_ == nullptr;
}

void release_handle(const std::string& id, std::shared_ptr<driver::VmHandle> handle) {
  try {
    handle.reset();
  } catch (...) {
    spdlog::warn("Panic occurred while dropping handle for sandbox {} (this may be expected for Apple VF backends)",
                 id);
  }
}

}  // namespace kel_ctrl::sandbox
