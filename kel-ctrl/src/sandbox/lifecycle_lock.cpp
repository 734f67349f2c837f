#include "sandbox/lifecycle_lock.hpp"

namespace kel_ctrl::sandbox {

LifecycleLocks::Guard::~Guard() {
  held_.unlock();
  if (owner_) owner_->forget(id_, lock_);
}

void LifecycleLocks::forget(const std::string& id, std::shared_ptr<runtime::AsyncRwLock>& lock) {
  std::lock_guard g(mutex_);
  lock.reset();
  // Copies are only made under mutex_, so the count is exact here.
  if (auto it = locks_.find(id); it != locks_.end() && it->second.use_count() == 1) locks_.erase(it);
}

boost::asio::awaitable<LifecycleLocks::Guard> LifecycleLocks::lock(std::string id) {
  std::shared_ptr<runtime::AsyncRwLock> lock;
  {
    std::lock_guard g(mutex_);
    auto& slot = locks_[id];
    if (!slot) slot = std::make_shared<runtime::AsyncRwLock>();
    lock = slot;
  }
  // Built before the wait, so a cancelled wait still drops the entry.
  Guard guard(shared_from_this(), std::move(id), lock);
  guard.held_ = co_await lock->write();
  co_return guard;
}

std::size_t LifecycleLocks::size() const {
  std::lock_guard g(mutex_);
  return locks_.size();
}

}  // namespace kel_ctrl::sandbox
