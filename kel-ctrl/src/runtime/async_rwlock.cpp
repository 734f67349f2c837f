/*
 * Grants a read-write lock to coroutines in arrival order, using a short-held mutex over a reader
 * count, a writer flag and a queue. A request takes a free lock at once or queues; each release or
 * cancellation then grants from the front. A grant is recorded under the mutex before its waiter
 * is resumed, so nobody can slip in between.
 */
#include "runtime/async_rwlock.hpp"

#include <algorithm>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kel_ctrl::runtime {

namespace asio = boost::asio;

void AsyncRwLock::complete(std::shared_ptr<Waiter> w, boost::system::error_code ec) {
  auto handler = std::move(w->handler);
  auto slot = asio::get_associated_cancellation_slot(handler);
  // Disconnects the cancel callback before the handler is posted, so a later cancellation no
  // longer reaches this wait.
  if (slot.is_connected()) slot.clear();
  asio::post(w->executor, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
}

void AsyncRwLock::enqueue(bool exclusive, asio::any_completion_handler<void(boost::system::error_code)> handler,
                          asio::any_io_executor executor) {
  auto w = std::make_shared<Waiter>(Waiter{exclusive, std::move(handler), std::move(executor)});
  {
    std::lock_guard lock(mutex_);
    // An empty queue is required too: a reader arriving behind a waiting writer must queue even
    // while other readers hold the lock.
    if (queue_.empty() && grantable(exclusive)) {
      if (exclusive) writer_ = true;
      else ++readers_;
    } else {
      auto slot = asio::get_associated_cancellation_slot(w->handler);
      if (slot.is_connected()) {
        // Weak, so the callback left in the slot does not keep the waiter alive.
        std::weak_ptr<Waiter> weak = w;
        slot.assign([this, weak](asio::cancellation_type) {
          if (auto strong = weak.lock()) cancel(strong);
        });
      }
      queue_.push_back(std::move(w));
      return;
    }
  }
  complete(std::move(w), {});
}

std::vector<std::shared_ptr<AsyncRwLock::Waiter>> AsyncRwLock::take_grantable() {
  std::vector<std::shared_ptr<Waiter>> ready;
  // With readers A and B, writer C and reader D queued on a free lock, A and B leave, readers_
  // becomes 2 and the loop stops at C; D stays behind it. A writer at the front leaves alone,
  // since writer_ then blocks the rest.
  while (!queue_.empty() && grantable(queue_.front()->exclusive)) {
    auto w = std::move(queue_.front());
    queue_.pop_front();
    if (w->exclusive) writer_ = true;
    else ++readers_;
    ready.push_back(std::move(w));
  }
  return ready;
}

void AsyncRwLock::release(bool exclusive) {
  std::vector<std::shared_ptr<Waiter>> ready;
  {
    std::lock_guard lock(mutex_);
    if (exclusive) writer_ = false;
    else --readers_;
    ready = take_grantable();
  }
  // Completed after the mutex is released, from a local list no other thread can see.
  for (auto& w : ready) complete(std::move(w), {});
}

void AsyncRwLock::cancel(const std::shared_ptr<Waiter>& w) {
  std::vector<std::shared_ptr<Waiter>> ready;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find(queue_.begin(), queue_.end(), w);
    if (it == queue_.end()) return;  // already granted: the guard arrives as usual
    queue_.erase(it);
    // A cancelled writer at the head may have been holding readers back.
    ready = take_grantable();
  }
  complete(w, asio::error::operation_aborted);
  for (auto& r : ready) complete(std::move(r), {});
}

// A free lock is taken at once: a round through the executor per lookup costs more than the
// lookup on busy request paths.
asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  if (auto free = try_read()) co_return std::move(*free);
  // An error is thrown here, so a cancelled wait never builds a guard. On success the reader is
  // already counted, and the guard only takes over the duty to release it.
  co_await async_acquire(false, asio::use_awaitable);
  co_return ReadGuard(this);
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  if (auto free = try_write()) co_return std::move(*free);
  co_await async_acquire(true, asio::use_awaitable);
  co_return WriteGuard(this);
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  std::lock_guard lock(mutex_);
  if (!queue_.empty() || !grantable(false)) return std::nullopt;
  ++readers_;
  return ReadGuard(this);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  std::lock_guard lock(mutex_);
  // Fails while others wait, even if the lock itself is free, so a try cannot overtake the queue.
  if (!queue_.empty() || !grantable(true)) return std::nullopt;
  writer_ = true;
  return WriteGuard(this);
}

}  // namespace kel_ctrl::runtime
