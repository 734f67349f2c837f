#pragma once
// The home of one live handle. Operations lease the slot instead of taking the handle out of the
// manager's map: a lookup during a long command still sees the sandbox live, and a coroutine
// cancelled mid-operation gives its lease back without losing the handle.
//
// A lease keeps the handle object alive, never the sandbox running: stop, kill, delete, restart
// and replace retire the slot at once, without waiting for the leases, and the handle's stop
// ends the commands that still run on it. The object goes when its last lease ends.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "driver/driver.hpp"

namespace kel_ctrl::sandbox {

class HandleSlot : public std::enable_shared_from_this<HandleSlot> {
 public:
  explicit HandleSlot(std::shared_ptr<driver::VmHandle> handle) : handle_(std::move(handle)) {}
  HandleSlot(const HandleSlot&) = delete;
  HandleSlot& operator=(const HandleSlot&) = delete;

  // Use of the handle (execute, metrics, hosts edits): any number at once, beside a stop.
  class SharedLease {
   public:
    driver::VmHandle& handle() const { return *handle_; }
    const std::shared_ptr<HandleSlot>& slot() const { return slot_; }

   private:
    friend class HandleSlot;
    SharedLease(std::shared_ptr<HandleSlot> s, std::shared_ptr<driver::VmHandle> h)
        : slot_(std::move(s)), handle_(std::move(h)) {}
    std::shared_ptr<HandleSlot> slot_;
    std::shared_ptr<driver::VmHandle> handle_;
  };

  // None when the slot was retired.
  boost::asio::awaitable<std::optional<SharedLease>> lease_shared();
  // Takes the handle out for good, at once: later leases find nothing, the ones held keep the
  // object alive until they end. Null when it was retired already. The caller also drops the
  // slot from the map (SandboxManager::remove_handle does both).
  std::shared_ptr<driver::VmHandle> retire();
  bool retired() const;

 private:
  mutable std::mutex mu_;  // held for the pointer's copy or exchange only
  std::shared_ptr<driver::VmHandle> handle_;  // null once retired
};

using SharedLease = HandleSlot::SharedLease;

// Drops a handle, catching what its destructor throws; released handles of some back ends end
// their sandbox. A handle that a running command still leases goes when that command ends.
void release_handle(const std::string& id, std::shared_ptr<driver::VmHandle> handle);

}  // namespace kel_ctrl::sandbox
