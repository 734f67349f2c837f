#pragma once
// One-thread io_contexts, each run by a thread of its own, for work that should stay on one
// thread from start to end (the API's connections). In the process's multi-threaded context
// every completion may hand the task to another thread, and each hand-off wakes a sleeping
// one: on loopback those wake-ups cost more than the request itself.
#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace kel_ctrl::runtime {

class IoShards {
 public:
  explicit IoShards(std::size_t count);
  ~IoShards();
  IoShards(const IoShards&) = delete;
  IoShards& operator=(const IoShards&) = delete;

  // The shards in turn.
  boost::asio::any_io_executor next();
  // The next shard in turn that is not the calling thread's, where there are two or more.
  boost::asio::any_io_executor next_apart();

 private:
  struct Shard {
    Shard();
    // Before the context: connections its end destroys still count themselves off.
    std::atomic<int> tenants{0};
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<std::size_t> next_{0};
};

// A connection's stay on the shard whose thread made it: counted there for as long as it lives.
// Made off the shards it counts nothing.
class ShardTenant {
 public:
  ShardTenant();
  ~ShardTenant();
  ShardTenant(const ShardTenant&) = delete;
  ShardTenant& operator=(const ShardTenant&) = delete;

 private:
  std::atomic<int>* count_;
};

// Whether the calling thread is a shard's with at most one connection on it: nothing else can
// then be waiting while that connection's task keeps the thread a moment.
bool alone_on_shard();

// The process's shards, one per core, started on first use and never torn down: work handed
// back from other threads (the blocking pool, timers) must always find its context alive.
IoShards& connection_shards();

}  // namespace kel_ctrl::runtime
