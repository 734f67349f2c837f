/*
 * Bytes pass from a writing coroutine to a blocking reader through one ring buffer, with all
 * shared state guarded by a mutex. A write copies what fits and wakes the reader; when the ring is
 * full the coroutine parks a callback in `waiter_`, which a later read or the reader's closing
 * takes out and runs. That callback is called only after the lock is released.
 */
#include "http/pipe_body.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kel_ctrl::http {

// The capacity must be above zero, because ring positions are taken modulo it.
PipeBody::PipeBody(std::size_t capacity) : ring_(capacity) {}

boost::asio::awaitable<proc::WriteSome> PipeBody::write_some(std::string_view data) {
  if (data.empty()) co_return proc::WriteSome{boost::system::error_code(), std::size_t{0}};
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (reader_closed_) {
        refused_ = true;
        co_return proc::WriteSome{make_error_code(boost::asio::error::broken_pipe), std::size_t{0}};
      }
      if (size_ < ring_.size()) {
        const std::size_t n = std::min(ring_.size() - size_, data.size());
        // The free space may wrap. With capacity 8, `head_` 6 and `size_` 1, five bytes start at
        // index 7: one goes there and four at index 0.
        const std::size_t tail = (head_ + size_) % ring_.size();
        const std::size_t first = std::min(n, ring_.size() - tail);
        std::memcpy(ring_.data() + tail, data.data(), first);
        std::memcpy(ring_.data(), data.data() + first, n - first);
        size_ += n;
        readable_.notify_one();
        co_return proc::WriteSome{boost::system::error_code(), n};
      }
    }
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) {
          auto ex = boost::asio::get_associated_executor(handler);
          // `std::function` needs a copyable callable and the handler can only be moved, hence the
          // shared pointer. Posting resumes the coroutine on its own executor, not inside the
          // reader's call.
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          wait_for_room([ex, shared]() mutable { boost::asio::post(ex, std::move(*shared)); });
        },
        boost::asio::use_awaitable);
  }
}

void PipeBody::wait_for_room(std::function<void()> resume) {
  {
    std::lock_guard lock(mu_);
    // Checked again under the lock, since the reader may have drained the ring or closed after the
    // writer saw it full; parking then could wait for a wake-up that never comes.
    if (size_ > ring_.size() / 2 && !reader_closed_) {
      waiter_ = std::move(resume);
      return;
    }
  }
  resume();
}

std::function<void()> PipeBody::take_waiter() {
  std::function<void()> w;
  std::swap(w, waiter_);
  return w;
}

void PipeBody::finish() {
  std::lock_guard lock(mu_);
  finished_ = true;
  readable_.notify_all();
}

void PipeBody::abort(std::string why) {
  std::lock_guard lock(mu_);
  aborted_ = std::move(why);
  readable_.notify_all();
}

std::expected<std::size_t, std::string> PipeBody::read(char* buffer, std::size_t capacity) {
  std::function<void()> resume;
  std::size_t n = 0;
  {
    std::unique_lock lock(mu_);
    auto ready = [&] { return aborted_ || size_ > 0 || finished_; };
    if (deadline_) {
      // A writer that stalls must not hold the transfer past its time limit.
      if (!readable_.wait_until(lock, *deadline_, ready)) return std::unexpected(std::string("the body stalled past the time limit"));
    } else {
      readable_.wait(lock, ready);
    }
    // An abort wins over bytes still buffered, which are not delivered.
    if (aborted_) return std::unexpected(*aborted_);
    n = take_locked(buffer, capacity, resume);
  }
  if (resume) resume();
  return n;
}

std::size_t PipeBody::read_now(char* buffer, std::size_t capacity) {
  std::function<void()> resume;
  std::size_t n = 0;
  {
    std::lock_guard lock(mu_);
    if (aborted_) return 0;
    n = take_locked(buffer, capacity, resume);
  }
  if (resume) resume();
  return n;
}

std::size_t PipeBody::take_locked(char* buffer, std::size_t capacity, std::function<void()>& resume) {
  const std::size_t n = std::min(size_, capacity);
  const std::size_t first = std::min(n, ring_.size() - head_);
  std::memcpy(buffer, ring_.data() + head_, first);
  std::memcpy(buffer + first, ring_.data(), n - first);
  head_ = (head_ + n) % ring_.size();
  // With capacity 8 and a full ring, reading 3 leaves 5 and wakes nobody; one more leaves 4 and
  // releases the writer.
  size_ -= n;
  // The writer waits until half the buffer is free: a wake-up per read would hand the
  // stream across threads a few bytes at a time.
  if (n > 0 && size_ <= ring_.size() / 2) resume = take_waiter();
  return n;
}

void PipeBody::close_reader() {
  std::function<void()> resume;
  {
    std::lock_guard lock(mu_);
    reader_closed_ = true;
    // Taken whatever the fill level, so the parked writer loops, sees `reader_closed_` and fails
    // with a broken pipe.
    resume = take_waiter();
  }
  if (resume) resume();
}

void PipeBody::set_deadline(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(mu_);
  deadline_ = deadline;
}

bool PipeBody::write_refused() const {
  std::lock_guard lock(mu_);
  return refused_;
}

}  // namespace kel_ctrl::http
