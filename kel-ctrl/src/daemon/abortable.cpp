/*
 * Runs a coroutine detached on an executor and hands back the means to cancel it. The completion
 * handler and the handle share one state object, holding the cancellation signal and a flag that
 * tells a requested end from a failure.
 */
#include "daemon/abortable.hpp"

#include <atomic>
#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <spdlog/spdlog.h>

namespace tovvmd {

namespace asio = boost::asio;

// Owned jointly by the handle and the completion handler, so the signal outlives the task even
// when the handle is dropped first.
struct AbortHandle::Shared {
  asio::cancellation_signal signal;
  std::atomic<bool> aborted{false};
};

void AbortHandle::abort() {
  // The flag goes up before the signal is emitted, so the handler already sees it when the
  // cancelled task ends.
  if (shared_->aborted.exchange(true)) return;
  shared_->signal.emit(asio::cancellation_type::terminal);
}

AbortHandle spawn_abortable(asio::any_io_executor ex, asio::awaitable<void> task, std::string name) {
  auto shared = std::make_shared<AbortHandle::Shared>();
  // With an executor bound to the handler, co_spawn delivers the cancellation on the task's
  // executor instead of the aborting thread.
  asio::co_spawn(ex, std::move(task),
                 asio::bind_cancellation_slot(
                     shared->signal.slot(),
                     asio::bind_executor(ex, [shared, name = std::move(name)](std::exception_ptr e) {
                       // A null pointer means the task returned normally; after an abort every
                       // exception is dropped unlogged.
                       if (!e || shared->aborted) return;
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                         spdlog::error("tovvmd: {} task failed: {}", name, ex.what());
                       } catch (...) {
                         spdlog::error("tovvmd: {} task failed", name);
                       }
                     })));
  return AbortHandle(std::move(shared));
}

}  // namespace tovvmd
