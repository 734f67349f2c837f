#include "runtime/io_shards.hpp"
#include "runtime/per_shard.hpp"

#include <pthread.h>

#include <algorithm>

namespace kel_ctrl::runtime {

namespace {
// The connection count of the shard this thread runs; none off the shards.
thread_local std::atomic<int>* shard_tenants = nullptr;
thread_local std::optional<std::size_t> shard_index;
std::atomic<std::size_t> shards_made{0};
}  // namespace

ShardTenant::ShardTenant() : count_(shard_tenants) {
  if (count_) count_->fetch_add(1, std::memory_order_relaxed);
}

// Through the pointer taken at the start: the count stays right wherever the end runs.
ShardTenant::~ShardTenant() {
  if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
}

std::optional<std::size_t> current_shard() { return shard_index; }

bool alone_on_shard() { return shard_tenants && shard_tenants->load(std::memory_order_relaxed) <= 1; }

// A hint of 1: one thread runs each context, so what it posts to itself stays on it.
IoShards::Shard::Shard() : io(1), work(boost::asio::make_work_guard(io)) {}

IoShards::IoShards(std::size_t count) {
  for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
    auto shard = std::make_unique<Shard>();
    auto* io = &shard->io;
    auto* tenants = &shard->tenants;
    const std::size_t index = shards_made.fetch_add(1, std::memory_order_relaxed);
    shard->thread = std::thread([io, tenants, index] {
      pthread_setname_np(pthread_self(), "io-shard");
      shard_tenants = tenants;
      shard_index = index;
      io->run();
    });
    shards_.push_back(std::move(shard));
  }
}

IoShards::~IoShards() {
  for (auto& s : shards_) {
    s->work.reset();
    s->io.stop();
  }
  for (auto& s : shards_)
    if (s->thread.joinable()) s->thread.join();
}

boost::asio::any_io_executor IoShards::next() {
  return shards_[next_.fetch_add(1, std::memory_order_relaxed) % shards_.size()]->io.get_executor();
}

boost::asio::any_io_executor IoShards::next_apart() {
  const std::size_t at = next_.fetch_add(1, std::memory_order_relaxed) % shards_.size();
  auto ex = shards_[at]->io.get_executor();
  if (shards_.size() > 1 && ex.running_in_this_thread()) ex = shards_[(at + 1) % shards_.size()]->io.get_executor();
  return ex;
}

IoShards& connection_shards() {
  static IoShards* shards = new IoShards(std::max(1u, std::thread::hardware_concurrency()));
  return *shards;
}

}  // namespace kel_ctrl::runtime
