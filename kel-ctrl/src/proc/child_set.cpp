#include "proc/child_set.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

namespace kel_ctrl::proc {
namespace {

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int signal_pidfd(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// Removes the entry when the run ends, however it ends (a cancelled collect included).
struct Registration {
  ChildSet* set;
  std::uint64_t key;
  void (*drop)(ChildSet*, std::uint64_t);
  ~Registration() { drop(set, key); }
};

}  // namespace

ChildSet::~ChildSet() {
  std::lock_guard lock(mu_);
  for (auto& [key, e] : entries_) ::close(e.pidfd);
}

std::uint64_t ChildSet::add(pid_t pid) {
  const int fd = open_pidfd(pid);
  std::lock_guard lock(mu_);
  const auto key = next_++;
  entries_.emplace(key, Entry{pid, fd});
  return key;
}

void ChildSet::remove(std::uint64_t key) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    if (it->second.pidfd >= 0) ::close(it->second.pidfd);
    entries_.erase(it);
  }
}

void ChildSet::kill_all() {
  std::lock_guard lock(mu_);
  for (auto& [key, e] : entries_) {
    if (e.pidfd < 0) continue;
    // A pidfd of a reaped child refuses signals: its pid, and so its group id, may be reused.
    // Unreaped, no other group can carry its pid (one that shares the daemon's has none).
    if (signal_pidfd(e.pidfd, 0) != 0) continue;
    ::kill(-e.pid, SIGKILL);
    signal_pidfd(e.pidfd, SIGKILL);
  }
}

std::size_t ChildSet::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

boost::asio::awaitable<Result<Output>> ChildSet::run(Command cmd, CollectOptions options) {
  if (options.input) cmd.in = Stdio::Pipe;
  CO_TRY_ASSIGN(child, spawn(co_await boost::asio::this_coro::executor, cmd));
  co_return co_await collect(child, std::move(options));
}

boost::asio::awaitable<Result<Output>> ChildSet::collect(Child& child, CollectOptions options) {
  Registration registered{this, add(child.pid()), [](ChildSet* s, std::uint64_t k) { s->remove(k); }};
  co_return co_await child.collect(std::move(options));
}

}  // namespace kel_ctrl::proc
