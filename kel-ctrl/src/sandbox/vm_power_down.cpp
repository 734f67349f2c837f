/*
 * Asks the running VMs among this process's handles to power down, in parallel, and counts how
 * many did so by a deadline. Beginning the shutdown copies the handle slots and spawns one
 * coroutine per VM; its completion handler sends a single code into a channel, and the wait adds
 * the codes up until all have reported or the timer fires. The handlers share ownership of the
 * channel, so a late VM can still report after the wait has returned.
 */
#include "sandbox/vm_power_down.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "driver/apple_virt.hpp"

namespace kel_ctrl::sandbox {

namespace asio = boost::asio;
using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;

struct VmPowerDownTask::Shared {
  // One place per VM, so `try_send` never finds the channel full; with no VMs the capacity is
  // still 1 and `wait` returns at once.
  explicit Shared(asio::any_io_executor ex, std::size_t n) : done(ex, n == 0 ? 1 : n), pending(n) {}
  Done done;  // per VM: 0 not asked, 1 asked, 2 asked and stopped
  std::size_t pending;  // touched by `wait` only
  VmPowerDown outcome;
};

asio::awaitable<std::shared_ptr<VmPowerDownTask>> begin_vm_power_down(SandboxManager manager,
                                                                      std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::pair<std::string, std::shared_ptr<HandleSlot>>> slots;
  {
    auto guard = co_await manager.state().handles.lock.read();
    // Copied so that the lock is not held while guests stop.
    for (const auto& [id, slot] : manager.state().handles.map) slots.emplace_back(id, slot);
  }
  auto shared_state = std::make_shared<VmPowerDownTask::Shared>(ex, slots.size());
  for (auto& [id, slot] : slots) {
    auto shared = shared_state;
    // Each VM on its own: a guest that is slow to stop holds up no other.
    asio::co_spawn(
        ex,
        [slot, deadline]() -> asio::awaitable<int> {
          auto lease = co_await slot->lease_shared();
          if (!lease) co_return 0;
          auto* vm = driver::handle_as<driver::apple_virt::AppleVirtHandle>(lease->handle());
          if (!vm || !vm->running()) co_return 0;
          const bool stopped = co_await vm->power_down(deadline);
          co_return stopped ? 2 : 1;
        },
        [shared, id](std::exception_ptr e, int outcome) {
          if (e) spdlog::warn("tovvmd: power-down of VM {} failed", id);
          // An exception is counted as asked but not stopped.
          shared->done.try_send(boost::system::error_code{}, e ? 1 : outcome);
        });
  }
  co_return std::make_shared<VmPowerDownTask>(std::move(shared_state), deadline);
}

asio::awaitable<VmPowerDown> VmPowerDownTask::wait() {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline_);
  while (shared_->pending > 0) {
    auto r = co_await (shared_->done.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 0 is a VM's report; otherwise the timer fired first and the counts so far are
    // returned.
    if (r.index() != 0) break;
    --shared_->pending;
    const int got = std::get<1>(std::get<0>(r));
    if (got >= 1) ++shared_->outcome.asked;
    if (got == 2) ++shared_->outcome.stopped;
  }
  co_return shared_->outcome;
}

}  // namespace kel_ctrl::sandbox
