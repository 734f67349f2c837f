#include "daemon/shutdown.hpp"

#include <csignal>
#include <memory>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovvmd {
namespace {

// Absorbs every later signal; the pending wait keeps the set alive until the runtime ends.
void absorb(std::shared_ptr<boost::asio::signal_set> signals) {
  auto& set = *signals;
  set.async_wait([signals = std::move(signals)](const boost::system::error_code& ec, int) mutable {
    if (!ec) absorb(std::move(signals));
  });
}

}  // namespace

boost::asio::awaitable<void> wait_for_shutdown() {
  auto signals =
      std::make_shared<boost::asio::signal_set>(co_await boost::asio::this_coro::executor, SIGTERM, SIGINT);
  co_await signals->async_wait(boost::asio::use_awaitable);
  absorb(std::move(signals));
}

}  // namespace tovvmd
