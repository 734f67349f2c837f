/*
 * Runs a detached coroutine on a new strand and lets a handle cancel it from elsewhere. Handle and
 * completion handler share one state block holding the strand, the cancellation signal and a
 * finished flag. An abort is posted to the strand, so it takes its turn with the task's own steps.
 */
#include "runtime/abortable.hpp"

#include <atomic>
#include <exception>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

namespace kel_ctrl::runtime {

struct AbortHandle::Shared {
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::cancellation_signal signal;  // touched on the strand only
  std::atomic<bool> finished{false};
};

void AbortHandle::abort() const {
  if (!shared_) return;
  // The signal is not thread-safe, so it is emitted on the strand. The copied pointer keeps the
  // state alive should the handle go first.
  boost::asio::post(shared_->strand, [s = shared_] {
    if (!s->finished) s->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

// A default-made handle has no task and counts as finished.
bool AbortHandle::is_finished() const { return !shared_ || shared_->finished; }

AbortHandle spawn_abortable(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
                            std::string what) {
  // Neither the signal nor the flag can move: build in place.
  auto s = std::shared_ptr<AbortHandle::Shared>(new AbortHandle::Shared{boost::asio::make_strand(ex)});
  // The completion handler owns a reference to the state, so dropping the handle neither stops the
  // task nor destroys the signal its slot belongs to.
  boost::asio::co_spawn(s->strand, std::move(task),
                        boost::asio::bind_cancellation_slot(
                            s->signal.slot(), [s, what = std::move(what)](std::exception_ptr e) {
                              s->finished = true;
                              if (!e) return;
                              try {
                                std::rethrow_exception(e);
                              } catch (const boost::system::system_error& err) {
                                // The expected end of an aborted task, so it is not logged as an
                                // error.
                                if (err.code() == boost::asio::error::operation_aborted) return;  // aborted
                                spdlog::error("{} ended with an error: {}", what, err.what());
                              } catch (const std::exception& err) {
                                spdlog::error("{} ended with an error: {}", what, err.what());
                              } catch (...) {
                                spdlog::error("{} ended with an unknown error", what);
                              }
                            }));
  return AbortHandle(std::move(s));
}

}  // namespace kel_ctrl::runtime
