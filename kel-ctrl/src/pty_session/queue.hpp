#pragma once
// Bounded queues between the tasks of a shell stream (connection reader, session task, shell
// pumps), which run on different strands. A consumer that watches several queues registers one
// Bell on each and polls them in its own order after every ring: waiting on several channel
// receives at once could complete two of them and drop the loser's item.
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <string_view>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

namespace kel_ctrl::pty_session {

// Completion of a detached task: an escaped exception is logged, never lost.
inline void log_task_failure(const std::exception_ptr& e, std::string_view task) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    spdlog::error("{} task failed: {}", task, ex.what());
  }
}

// A wake-up that is never lost: a ring before the wait makes the next wait return at once.
class Bell {
 public:
  explicit Bell(boost::asio::any_io_executor ex) : channel_(std::move(ex), 1) {}
  void ring() { channel_.try_send(boost::system::error_code{}); }
  // Returns on a ring or when `timeout` passed; false on the time-out.
  boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timeout);
    auto which = co_await (channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                           timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    co_return which.index() == 0;
  }
  boost::asio::awaitable<void> wait() {
    co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

enum class PushResult { Ok, Full, Closed };

template <class T>
class Queue {
 public:
  Queue(boost::asio::any_io_executor ex, std::size_t capacity) : capacity_(capacity), space_(std::move(ex)) {}

  // The consumer's bell, rung on every push and on close (also rung now, so that items already
  // queued are noticed).
  void watch(std::shared_ptr<Bell> bell) {
    std::shared_ptr<Bell> ring;
    {
      std::lock_guard lock(mu_);
      consumer_ = std::move(bell);
      ring = consumer_;
    }
    if (ring) ring->ring();
  }

  PushResult try_push(T& item) {
    std::shared_ptr<Bell> ring;
    {
      std::lock_guard lock(mu_);
      if (closed_) return PushResult::Closed;
      if (items_.size() >= capacity_) return PushResult::Full;
      items_.push_back(std::move(item));
      ring = consumer_;
    }
    if (ring) ring->ring();
    return PushResult::Ok;
  }

  // Waits while the queue is full; false when it is (or becomes) closed, the item then dropped.
  boost::asio::awaitable<bool> push(T item) {
    for (;;) {
      switch (try_push(item)) {
        case PushResult::Ok: co_return true;
        case PushResult::Closed: co_return false;
        case PushResult::Full: break;
      }
      // Several producers may wait on one queue; a short period wakes those the bell missed.
      co_await space_.wait_for(std::chrono::milliseconds(50));
    }
  }

  // An item, or none when empty; `closed` tells whether no item will ever come again.
  std::optional<T> try_pop(bool* closed = nullptr) {
    std::optional<T> out;
    {
      std::lock_guard lock(mu_);
      if (!items_.empty()) {
        out.emplace(std::move(items_.front()));
        items_.pop_front();
      }
      if (closed) *closed = closed_ && items_.empty() && !out;
    }
    if (out) space_.ring();
    return out;
  }

  // Waits for an item; none once closed and drained. For queues with one source only.
  boost::asio::awaitable<std::optional<T>> pop() {
    auto bell = std::make_shared<Bell>(co_await boost::asio::this_coro::executor);
    watch(bell);
    for (;;) {
      bool closed = false;
      if (auto item = try_pop(&closed)) co_return item;
      if (closed) co_return std::nullopt;
      co_await bell->wait();
    }
  }

  // No more pushes; queued items can still be popped. Rings both sides.
  void close() {
    std::shared_ptr<Bell> ring;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      ring = consumer_;
    }
    if (ring) ring->ring();
    space_.ring();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Closed and nothing left to pop.
  bool finished() const {
    std::lock_guard lock(mu_);
    return closed_ && items_.empty();
  }

 private:
  mutable std::mutex mu_;  // held for deque operations only
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
  std::shared_ptr<Bell> consumer_;
  Bell space_;
};

template <class T>
using QueuePtr = std::shared_ptr<Queue<T>>;

template <class T>
QueuePtr<T> make_queue(boost::asio::any_io_executor ex, std::size_t capacity) {
  return std::make_shared<Queue<T>>(std::move(ex), capacity);
}

}  // namespace kel_ctrl::pty_session
