#pragma once
// An asynchronous read-write lock for coroutines: FIFO (a waiting writer holds back later
// readers), waits cancellable through Asio's cancellation slots, waiters resumed by post on
// their own executor. Guards release on destruction. Never held across a blocking call.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <boost/system/error_code.hpp>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/system_executor.hpp>

namespace kel_ctrl::runtime {

class AsyncRwLock {
 public:
  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  template <bool Exclusive>
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        lock_ = std::exchange(o.lock_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (lock_) std::exchange(lock_, nullptr)->release(Exclusive);
    }
    bool owns_lock() const { return lock_ != nullptr; }

   private:
    friend class AsyncRwLock;
    explicit Guard(AsyncRwLock* l) : lock_(l) {}
    AsyncRwLock* lock_ = nullptr;
  };
  using ReadGuard = Guard<false>;
  using WriteGuard = Guard<true>;

  // Waits for shared access. A cancelled wait ends with system_error(operation_aborted)
  // and takes nothing.
  boost::asio::awaitable<ReadGuard> read();
  // Waits for exclusive access.
  boost::asio::awaitable<WriteGuard> write();

  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

  // Completion-token form behind read()/write(), for callers that are not coroutines.
  template <class Token>
  auto async_acquire(bool exclusive, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, exclusive](auto handler) {
          // Resume on the waiter's own executor; posting through the type-erased handler's
          // executor is not possible in this Asio version.
          boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
          enqueue(exclusive, boost::asio::any_completion_handler<void(boost::system::error_code)>(std::move(handler)),
                  std::move(ex));
        },
        token);
  }

 private:
  struct Waiter {
    bool exclusive;
    boost::asio::any_completion_handler<void(boost::system::error_code)> handler;
    boost::asio::any_io_executor executor;
  };

  void enqueue(bool exclusive, boost::asio::any_completion_handler<void(boost::system::error_code)> handler,
               boost::asio::any_io_executor executor);
  void release(bool exclusive);
  void cancel(const std::shared_ptr<Waiter>& w);
  bool grantable(bool exclusive) const { return exclusive ? (!writer_ && readers_ == 0) : !writer_; }
  // Moves waiters that can now run out of the queue; the caller completes them unlocked.
  std::vector<std::shared_ptr<Waiter>> take_grantable();
  static void complete(std::shared_ptr<Waiter> w, boost::system::error_code ec);

  std::mutex mutex_;
  int readers_ = 0;
  bool writer_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace kel_ctrl::runtime
