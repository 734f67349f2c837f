#pragma once
// A detached task that its owner can stop later: the task runs on a strand of its own, and an
// abort delivers a terminal cancellation there. Operations the task already handed to other
// tasks are not affected.
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace kel_ctrl::runtime {

class AbortHandle {
 public:
  struct Shared;
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}

  // Asks the task to end; safe from any thread, more than once, and after the task ended.
  void abort() const;
  // True once the task has returned (or thrown).
  bool is_finished() const;

 private:
  std::shared_ptr<Shared> shared_;
};

// Starts `task` on a new strand of `ex`; what escapes it is logged with `what`.
AbortHandle spawn_abortable(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
                            std::string what);

}  // namespace kel_ctrl::runtime
