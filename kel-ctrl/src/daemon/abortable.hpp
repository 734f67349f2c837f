#pragma once
// Background tasks of the daemon that shutdown aborts without waiting for their end.
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tovvmd {

class AbortHandle {
 public:
  struct Shared;
  explicit AbortHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // Cancels the task at its next suspension point; a second call does nothing.
  void abort();

 private:
  std::shared_ptr<Shared> shared_;
};

// Spawns the task; an exception that escapes it (other than its abort) is logged under `name`.
AbortHandle spawn_abortable(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task, std::string name);

}  // namespace tovvmd
