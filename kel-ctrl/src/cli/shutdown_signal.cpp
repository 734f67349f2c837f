#include "cli/shutdown_signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kel_ctrl::cli {

struct ShutdownChannel {
  explicit ShutdownChannel(const boost::asio::any_io_executor& ex) : channel(ex, 1) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

ShutdownSender& ShutdownSender::operator=(ShutdownSender&& other) noexcept {
  if (this != &other) {
    if (channel_) channel_->channel.close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

ShutdownSender::~ShutdownSender() {
  // Going away without a word is a shutdown too: a closed channel ends every wait.
  if (channel_) channel_->channel.close();
}

void ShutdownSender::send() {
  if (channel_) (void)channel_->channel.try_send(boost::system::error_code{});
}

boost::asio::awaitable<void> ShutdownReceiver::wait() {
  if (!channel_) co_return;
  // A value and a closed channel both end the wait.
  (void)co_await channel_->channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
}

std::pair<ShutdownSender, ShutdownReceiver> shutdown_channel(const boost::asio::any_io_executor& ex) {
  auto c = std::make_shared<ShutdownChannel>(ex);
  return {ShutdownSender(c), ShutdownReceiver(c)};
}

}  // namespace kel_ctrl::cli
