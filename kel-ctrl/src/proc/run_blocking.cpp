/*
 * Drives an asynchronous child run to its end on an event loop that lives only for the call, and
 * puts an exit status into words.
 */
#include "proc/run_blocking.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace kel_ctrl::proc {

Result<Output> run_blocking(const Command& cmd, CollectOptions options) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, run(cmd, std::move(options)), boost::asio::use_future);
  // Returns when the coroutine has finished, so get() finds its result ready; get() rethrows
  // whatever the coroutine threw.
  io.run();
  return future.get();
}

}  // namespace kel_ctrl::proc

namespace kel_ctrl::proc {

std::string exit_status_text(const ExitStatus& status) {
  if (status.code) return "exit status: " + std::to_string(*status.code);
  return "signal: " + std::to_string(status.signal);
}

}  // namespace kel_ctrl::proc
