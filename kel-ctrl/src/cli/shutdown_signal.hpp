#pragma once
// A one-shot shutdown signal: the sender fires it once, or by going away without firing.
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace kel_ctrl::cli {

struct ShutdownChannel;

class ShutdownSender {
 public:
  ShutdownSender() = default;
  explicit ShutdownSender(std::shared_ptr<ShutdownChannel> c) : channel_(std::move(c)) {}
  ShutdownSender(ShutdownSender&&) noexcept = default;
  ShutdownSender& operator=(ShutdownSender&&) noexcept;
  ~ShutdownSender();
  // Safe from any thread; later calls do nothing.
  void send();

 private:
  std::shared_ptr<ShutdownChannel> channel_;
};

class ShutdownReceiver {
 public:
  ShutdownReceiver() = default;
  explicit ShutdownReceiver(std::shared_ptr<ShutdownChannel> c) : channel_(std::move(c)) {}
  // Completes once the signal was sent or the sender is gone (at once when it already was);
  // cancellable.
  boost::asio::awaitable<void> wait();
  // Whether the signal was sent or the sender is gone.
  bool sent() const;

 private:
  std::shared_ptr<ShutdownChannel> channel_;
};

std::pair<ShutdownSender, ShutdownReceiver> shutdown_channel(const boost::asio::any_io_executor& ex);

}  // namespace kel_ctrl::cli
