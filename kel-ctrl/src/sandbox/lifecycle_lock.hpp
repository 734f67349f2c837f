#pragma once
// One asynchronous mutex per sandbox id: start, restart, rehydration and stop of one sandbox run
// one at a time. Taken before any map lock. Entries go away when nobody holds or waits for them.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/async_rwlock.hpp"

namespace kel_ctrl::sandbox {

class LifecycleLocks : public std::enable_shared_from_this<LifecycleLocks> {
 public:
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;
    ~Guard();
    const std::string& id() const { return id_; }

   private:
    friend class LifecycleLocks;
    Guard(std::shared_ptr<LifecycleLocks> owner, std::string id, std::shared_ptr<runtime::AsyncRwLock> lock)
        : owner_(std::move(owner)), id_(std::move(id)), lock_(std::move(lock)) {}
    std::shared_ptr<LifecycleLocks> owner_;
    std::string id_;
    std::shared_ptr<runtime::AsyncRwLock> lock_;
    runtime::AsyncRwLock::WriteGuard held_;
  };

  // Waits for the sandbox's mutex. Not reentrant: a holder that asks again waits for itself.
  boost::asio::awaitable<Guard> lock(std::string id);
  // Ids with a held or awaited mutex (tests).
  std::size_t size() const;

 private:
  void forget(const std::string& id, std::shared_ptr<runtime::AsyncRwLock>& lock);
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<runtime::AsyncRwLock>> locks_;
};

using LifecycleGuard = LifecycleLocks::Guard;

}  // namespace kel_ctrl::sandbox
