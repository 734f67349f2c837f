#pragma once
// The commands a handle runs, kept so that its stop can end them: a stop never waits for a
// command that would run forever, and each command's run then answers with what it got.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "proc/child.hpp"

namespace kel_ctrl::proc {

class ChildSet {
 public:
  ChildSet() = default;
  ChildSet(const ChildSet&) = delete;
  ChildSet& operator=(const ChildSet&) = delete;
  ~ChildSet();

  // spawn, then collect, with the child (and its group) in this set until it has ended.
  boost::asio::awaitable<Result<Output>> run(Command cmd, CollectOptions options);
  // g++ 12 mishandles a defaulted class-type parameter of a coroutine: no options, here.
  boost::asio::awaitable<Result<Output>> run(Command cmd) {
    CollectOptions options;
    return run(std::move(cmd), std::move(options));
  }
  // Child::collect of a spawned child, which is in this set until it has ended.
  boost::asio::awaitable<Result<Output>> collect(Child& child, CollectOptions options);
  // SIGKILL to every child running through this set and to its group. Safe from any thread
  // while runs are in progress; a child already reaped is never signalled.
  void kill_all();
  std::size_t size() const;

 private:
  struct Entry {
    pid_t pid;
    int pidfd;
  };
  std::uint64_t add(pid_t pid);
  void remove(std::uint64_t key);

  mutable std::mutex mu_;  // held for map operations and signals only
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, Entry> entries_;
};

}  // namespace kel_ctrl::proc
