#pragma once
// A small connection pool for the hosted databases. Connections are opened on blocking threads;
// a checkout waits asynchronously (no thread sleeps for a connection) and is handed a
// connection by the lease that gives one back, in FIFO order. The most recently returned idle
// connection is handed out first, so a client's consecutive batches meet the same connection. A lease returns its connection
// when it goes, also when its pool was dropped from every map meanwhile.
#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kel_ctrl::sqlite {

struct PoolSettings {
  std::size_t size = 8;  // opened at build, kept topped up
  std::chrono::milliseconds checkout_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds max_lifetime{std::chrono::seconds(1800)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(600)};
  std::chrono::milliseconds sweep_interval{std::chrono::seconds(30)};
};

template <class Conn>
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool<Conn>> {
  using Clock = std::chrono::steady_clock;

 public:
  using Factory = std::function<std::expected<Conn, std::string>()>;
  // False for a connection that can no longer serve (tested before each hand-out).
  using Check = std::function<bool(Conn&)>;

  struct Entry {
    Conn conn;
    Clock::time_point created;
    Clock::time_point idle_since;
  };

  // One connection held by one user at a time; given back when the lease goes.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        release();
        pool_ = std::move(o.pool_);
        entry_ = std::move(o.entry_);
      }
      return *this;
    }
    ~Lease() { release(); }
    Conn& operator*() { return entry_->conn; }
    Conn* operator->() { return &entry_->conn; }

    // Blocking: a connection that fails its check or outlived its lifetime is closed and
    // replaced by a new one; the error is the opening's.
    std::expected<void, std::string> prepare() {
      const auto now = Clock::now();
      if (pool_->check_(entry_->conn) && now - entry_->created < pool_->settings_.max_lifetime) return {};
      entry_.reset();
      auto fresh = pool_->factory_();
      if (!fresh) {
        pool_->forget_one();
        return std::unexpected(std::move(fresh).error());
      }
      entry_.emplace(Entry{std::move(*fresh), now, now});
      return {};
    }

   private:
    friend class ConnectionPool;
    Lease(std::shared_ptr<ConnectionPool> pool, Entry entry) : pool_(std::move(pool)), entry_(std::move(entry)) {}
    void release() {
      if (pool_ && entry_) pool_->give_back(std::move(*entry_));
      entry_.reset();
      pool_.reset();
    }
    std::shared_ptr<ConnectionPool> pool_;
    std::optional<Entry> entry_;
  };

  // Blocking: the pool with all its connections open; the first failure to open is the error.
  static std::expected<std::shared_ptr<ConnectionPool>, std::string> build(PoolSettings settings, Factory factory,
                                                                          Check check) {
    auto pool = std::shared_ptr<ConnectionPool>(new ConnectionPool(settings, std::move(factory), std::move(check)));
    for (std::size_t i = 0; i < settings.size; ++i) {
      auto c = pool->factory_();
      if (!c) return std::unexpected(std::move(c).error());
      const auto now = Clock::now();
      pool->idle_.push_back(Entry{std::move(*c), now, now});
      ++pool->live_;
    }
    return pool;
  }

  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  const PoolSettings& settings() const { return settings_; }

  // Waits up to the checkout time-out for a connection; the lease still needs prepare() on a
  // blocking thread before use.
  boost::asio::awaitable<std::expected<Lease, std::string>> checkout() {
    auto self = this->shared_from_this();
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Entry e = std::move(idle_.back());
        idle_.pop_back();
        co_return Lease(self, std::move(e));
      }
    }
    auto executor = co_await boost::asio::this_coro::executor;
    auto w = std::make_shared<Waiter>();
    w->executor = executor;
    w->timer = std::make_shared<boost::asio::steady_timer>(executor, settings_.checkout_timeout);
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [&](auto handler) {
          std::unique_lock lock(mu_);
          if (!idle_.empty()) {
            w->entry.emplace(std::move(idle_.back()));
            idle_.pop_back();
            lock.unlock();
            boost::asio::post(executor, std::move(handler));
            return;
          }
          w->handler = std::make_unique<Resume<decltype(handler)>>(std::move(handler));
          waiters_.push_back(w);
          lock.unlock();
          w->timer->async_wait([self, w](boost::system::error_code) { self->expire(w); });
        },
        boost::asio::use_awaitable);
    if (!w->entry) co_return std::unexpected(std::string("timed out waiting for connection"));
    co_return Lease(self, std::move(*w->entry));
  }

  // An idle connection now, or none.
  std::optional<Lease> try_checkout() {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return std::nullopt;
    Entry e = std::move(idle_.back());
    idle_.pop_back();
    return Lease(this->shared_from_this(), std::move(e));
  }

  // Blocking: closes idle connections past their lifetime or idle time and tops the pool up.
  void sweep() {
    const auto now = Clock::now();
    std::deque<Entry> expired;
    std::size_t missing = 0;
    {
      std::lock_guard lock(mu_);
      for (auto it = idle_.begin(); it != idle_.end();) {
        if (now - it->created >= settings_.max_lifetime || now - it->idle_since >= settings_.idle_timeout) {
          expired.push_back(std::move(*it));
          it = idle_.erase(it);
          --live_;
        } else {
          ++it;
        }
      }
      missing = settings_.size > live_ ? settings_.size - live_ : 0;
      live_ += missing;
    }
    expired.clear();
    for (std::size_t i = 0; i < missing; ++i) {
      auto c = factory_();
      if (!c) {
        forget_one();
        continue;
      }
      const auto t = Clock::now();
      give_back(Entry{std::move(*c), t, t});
    }
  }

  // Connections idle in the pool now (for tests and the sweep).
  std::size_t idle_count() const {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

 private:
  // The waiting coroutine's handler, type-erased.
  struct Resumer {
    virtual ~Resumer() = default;
    virtual void resume() = 0;
  };
  template <class H>
  struct Resume final : Resumer {
    explicit Resume(H&& h) : handler(std::move(h)) {}
    void resume() override { std::move(handler)(); }
    H handler;
  };

  struct Waiter {
    std::optional<Entry> entry;
    bool done = false;
    std::unique_ptr<Resumer> handler;
    boost::asio::any_io_executor executor;
    std::shared_ptr<boost::asio::steady_timer> timer;
  };

  ConnectionPool(PoolSettings settings, Factory factory, Check check)
      : settings_(settings), factory_(std::move(factory)), check_(std::move(check)) {}

  void give_back(Entry e) {
    std::unique_lock lock(mu_);
    while (!waiters_.empty()) {
      auto w = std::move(waiters_.front());
      waiters_.pop_front();
      if (w->done) continue;
      w->done = true;
      w->entry.emplace(std::move(e));
      auto handler = std::move(w->handler);
      lock.unlock();
      boost::asio::post(w->executor, [t = w->timer] { t->cancel(); });
      post_handler(w->executor, std::move(handler));
      return;
    }
    e.idle_since = Clock::now();
    idle_.push_back(std::move(e));
  }

  void expire(const std::shared_ptr<Waiter>& w) {
    std::unique_lock lock(mu_);
    if (w->done) return;
    w->done = true;
    std::erase(waiters_, w);
    auto handler = std::move(w->handler);
    lock.unlock();
    post_handler(w->executor, std::move(handler));
  }

  static void post_handler(const boost::asio::any_io_executor& ex, std::unique_ptr<Resumer> h) {
    boost::asio::post(ex, [h = std::move(h)]() mutable { h->resume(); });
  }

  void forget_one() {
    std::lock_guard lock(mu_);
    if (live_ > 0) --live_;
  }

  const PoolSettings settings_;
  const Factory factory_;
  const Check check_;
  mutable std::mutex mu_;
  std::deque<Entry> idle_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::size_t live_ = 0;  // idle plus leased
};

}  // namespace kel_ctrl::sqlite
