#pragma once
// The home of one live handle. Operations lease the slot instead of taking the handle out of the
// manager's map: a lookup during a long command still sees the sandbox live, and a coroutine
// cancelled mid-operation gives its lease back without losing the handle.
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "driver/driver.hpp"
#include "runtime/async_rwlock.hpp"

namespace kel_ctrl::sandbox {

class HandleSlot : public std::enable_shared_from_this<HandleSlot> {
 public:
  explicit HandleSlot(std::unique_ptr<driver::VmHandle> handle) : handle_(std::move(handle)) {}
  HandleSlot(const HandleSlot&) = delete;
  HandleSlot& operator=(const HandleSlot&) = delete;

  // Shared use (execute, metrics): any number at once.
  class SharedLease {
   public:
    driver::VmHandle& handle() const { return *slot_->handle_; }
    const std::shared_ptr<HandleSlot>& slot() const { return slot_; }

   private:
    friend class HandleSlot;
    SharedLease(std::shared_ptr<HandleSlot> s, runtime::AsyncRwLock::ReadGuard g)
        : slot_(std::move(s)), guard_(std::move(g)) {}
    std::shared_ptr<HandleSlot> slot_;
    runtime::AsyncRwLock::ReadGuard guard_;
  };

  // Sole use (stop, destroy, replace): waits for every shared lease to end.
  class ExclusiveLease {
   public:
    driver::VmHandle& handle() const { return *slot_->handle_; }
    const std::shared_ptr<HandleSlot>& slot() const { return slot_; }
    // Takes the handle for good: the slot is retired and later leases on it find nothing. The
    // caller also drops the slot from the map (SandboxManager::remove_handle does both).
    std::unique_ptr<driver::VmHandle> take() { return std::move(slot_->handle_); }

   private:
    friend class HandleSlot;
    ExclusiveLease(std::shared_ptr<HandleSlot> s, runtime::AsyncRwLock::WriteGuard g)
        : slot_(std::move(s)), guard_(std::move(g)) {}
    std::shared_ptr<HandleSlot> slot_;
    runtime::AsyncRwLock::WriteGuard guard_;
  };

  // None when the slot was retired while waiting. A cancelled wait throws and takes nothing.
  boost::asio::awaitable<std::optional<SharedLease>> lease_shared();
  boost::asio::awaitable<std::optional<ExclusiveLease>> lease_exclusive();

 private:
  runtime::AsyncRwLock lock_;
  std::unique_ptr<driver::VmHandle> handle_;  // guarded by lock_; null once retired
};

using SharedLease = HandleSlot::SharedLease;
using ExclusiveLease = HandleSlot::ExclusiveLease;

// Drops a handle, catching what its destructor throws; released handles of some back ends end
// their sandbox.
void release_handle(const std::string& id, std::unique_ptr<driver::VmHandle> handle);

}  // namespace kel_ctrl::sandbox
