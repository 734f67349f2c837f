#include "daemon/shutdown.hpp"

#include <csignal>
#include <memory>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovvmd {

boost::asio::awaitable<void> wait_for_shutdown() {
  // Kept for the life of the process: further signals are absorbed here.
  static std::shared_ptr<boost::asio::signal_set> signals;
  signals = std::make_shared<boost::asio::signal_set>(co_await boost::asio::this_coro::executor, SIGTERM, SIGINT);
  co_await signals->async_wait(boost::asio::use_awaitable);
  signals->async_wait([](auto&&...) {});
}

}  // namespace tovvmd
