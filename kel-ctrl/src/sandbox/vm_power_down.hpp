#pragma once
// The daemon's last act for the VMs that end with it: every guest is asked to power down at
// once, and the exit waits for them within one bound, so files a guest wrote reach its disk.
#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "sandbox/manager.hpp"

namespace kel_ctrl::sandbox {

struct VmPowerDown {
  std::size_t asked = 0;    // running VMs of this process that were asked
  std::size_t stopped = 0;  // of those, the ones that stopped before the deadline
};

// Started by `begin_vm_power_down`; `wait` completes once every asked VM stopped or at the
// deadline, whichever is first. Records are not touched and no other sandbox is stopped.
class VmPowerDownTask {
 public:
  struct Shared;
  VmPowerDownTask(std::shared_ptr<Shared> shared, std::chrono::steady_clock::time_point deadline)
      : shared_(std::move(shared)), deadline_(deadline) {}
  boost::asio::awaitable<VmPowerDown> wait();

 private:
  std::shared_ptr<Shared> shared_;
  std::chrono::steady_clock::time_point deadline_;
};

boost::asio::awaitable<std::shared_ptr<VmPowerDownTask>> begin_vm_power_down(
    SandboxManager manager, std::chrono::steady_clock::time_point deadline);

}  // namespace kel_ctrl::sandbox
