#include "cli/shutdown_signal.hpp"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kel_ctrl::cli {

struct ShutdownChannel {
  explicit ShutdownChannel(const boost::asio::any_io_executor& ex) : channel(ex, 1) {}
  // Once sent, sent for good: the channel's one value can be taken by a wait that is being
  // given up (a race it lost against a timer), and the signal must not go with it.
  std::atomic<bool> sent{false};
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;

  void fire() {
    sent = true;
    (void)channel.try_send(boost::system::error_code{});
  }
  void close() {
    sent = true;
    channel.close();
  }
};

ShutdownSender& ShutdownSender::operator=(ShutdownSender&& other) noexcept {
  if (this != &other) {
    if (channel_) channel_->close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

ShutdownSender::~ShutdownSender() {
  // Going away without a word is a shutdown too: a closed channel ends every wait.
  if (channel_) channel_->close();
}

void ShutdownSender::send() {
  if (channel_) channel_->fire();
}

bool ShutdownReceiver::sent() const { return !channel_ || channel_->sent; }

boost::asio::awaitable<void> ShutdownReceiver::wait() {
  if (sent()) co_return;
  // A value and a closed channel both end the wait.
  (void)co_await channel_->channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
}

std::pair<ShutdownSender, ShutdownReceiver> shutdown_channel(const boost::asio::any_io_executor& ex) {
  auto c = std::make_shared<ShutdownChannel>(ex);
  return {ShutdownSender(c), ShutdownReceiver(c)};
}

}  // namespace kel_ctrl::cli
