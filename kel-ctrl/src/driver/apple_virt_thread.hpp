#pragma once
// The protocol between an Apple VM handle and the thread that owns its VM object: commands on a
// blocking queue, each answered once through its own reply slot that an Asio task awaits.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "driver/apple_virt.hpp"

namespace kel_ctrl::driver::apple_virt {

template <class T>
using ReplyChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

// The sending half of a one-shot reply. Dropping it unanswered tells the waiter so.
template <class T>
class Reply {
 public:
  explicit Reply(std::shared_ptr<ReplyChannel<T>> ch) : ch_(std::move(ch)) {}
  Reply(Reply&& o) noexcept : ch_(std::move(o.ch_)) {}
  Reply& operator=(Reply&&) = delete;
  ~Reply() {
    if (ch_) ch_->try_send(boost::asio::error::broken_pipe, T{});
  }
  // A waiter that is gone is not an error.
  void send(T value) {
    if (auto ch = std::move(ch_)) ch->try_send(boost::system::error_code{}, std::move(value));
  }

 private:
  std::shared_ptr<ReplyChannel<T>> ch_;
};

using VoidReply = std::expected<void, std::string>;
using CountReply = std::expected<std::size_t, std::string>;
using BytesReply = std::expected<std::vector<std::uint8_t>, std::string>;
using PortReply = std::expected<std::uint16_t, std::string>;

namespace cmd {
struct Start { Reply<VoidReply> reply; };
struct Stop { Reply<VoidReply> reply; };
struct WriteConsole { std::vector<std::uint8_t> bytes; Reply<CountReply> reply; };
struct ReadConsole { std::size_t max; Reply<BytesReply> reply; };
struct State { Reply<std::int32_t> reply; };
struct OpenDisplay { std::string title; std::uint32_t width, height; Reply<VoidReply> reply; };
struct CloseDisplay { Reply<VoidReply> reply; };
struct DisplayIsOpen { Reply<bool> reply; };
// Linux hosts: the loopback port that forwards to a guest port over the built-in NAT.
struct NatHostPort { std::uint16_t guest_port; Reply<PortReply> reply; };
struct Shutdown {};
}  // namespace cmd

using VmCommand = std::variant<cmd::Start, cmd::Stop, cmd::WriteConsole, cmd::ReadConsole, cmd::State,
                               cmd::OpenDisplay, cmd::CloseDisplay, cmd::DisplayIsOpen, cmd::NatHostPort,
                               cmd::Shutdown>;

// Multi-producer queue with one receiver. Closed for receiving when every sender is gone, and
// for sending when the receiver is gone.
class CommandQueue {
 public:
  bool send(VmCommand c) {
    std::lock_guard lk(mu_);
    if (receiver_gone_) return false;
    items_.push_back(std::move(c));
    cv_.notify_one();
    return true;
  }
  // Blocks; nothing once the senders are gone and the queue is empty.
  std::optional<VmCommand> receive() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !items_.empty() || senders_gone_; });
    if (items_.empty()) return std::nullopt;
    VmCommand c = std::move(items_.front());
    items_.pop_front();
    return c;
  }
  void close_senders() {
    std::lock_guard lk(mu_);
    senders_gone_ = true;
    cv_.notify_all();
  }
  // Pending commands are dropped, so their waiters learn the reply will not come.
  void close_receiver() {
    std::deque<VmCommand> dropped;
    std::lock_guard lk(mu_);
    receiver_gone_ = true;
    dropped.swap(items_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<VmCommand> items_;
  bool senders_gone_ = false;
  bool receiver_gone_ = false;
};

// The receiving end handed to a thread body; releasing it closes the queue for senders.
class CommandReceiver {
 public:
  explicit CommandReceiver(std::shared_ptr<CommandQueue> q) : q_(std::move(q)) {}
  CommandReceiver(CommandReceiver&&) noexcept = default;
  ~CommandReceiver() {
    if (q_) q_->close_receiver();
  }
  std::optional<VmCommand> receive() { return q_->receive(); }

 private:
  std::shared_ptr<CommandQueue> q_;
};

// The pool that joins VM threads and runs the back end's other blocking steps.
boost::asio::thread_pool& vm_join_pool();

// Answers every command as a thread without a VM does, until Shutdown or the channel closes.
void drain_with_error(CommandReceiver& rx, const std::string& message);

template <class T, class Make>
Task<T> AppleVirtHandle::send_cmd(Make make) {
  namespace asio = boost::asio;
  auto ch = std::make_shared<ReplyChannel<T>>(co_await asio::this_coro::executor, 1);
  if (!cmd_tx_->send(make(Reply<T>(ch)))) co_return std::unexpected(AppError::internal_error("VM thread has exited"));
  auto [ec, value] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(AppError::internal_error("VM thread dropped response channel"));
  co_return std::move(value);
}

}  // namespace kel_ctrl::driver::apple_virt
