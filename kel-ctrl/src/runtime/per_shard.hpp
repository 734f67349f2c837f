#pragma once
// State split by connection shard, so that shards do not contend for one lock or cache line:
// each shard's thread works on its own slot, every other thread on one shared slot. A slot is
// still guarded by its holder (its own mutex): callers off the shards share theirs, and two
// shard sets of one process may share slots.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>

namespace kel_ctrl::runtime {

// The index of the connection shard whose thread calls (0, 1, ... over every shard set of the
// process, runtime/io_shards), none off the shards.
std::optional<std::size_t> current_shard();

template <class T>
class PerShard {
 public:
  PerShard() : count_(std::max(2u, std::thread::hardware_concurrency() + 1)), slots_(new Slot[count_]) {}

  // The calling thread's slot; its index stays the same for the thread's life.
  std::size_t local_index() const {
    auto shard = current_shard();
    return shard ? 1 + *shard % (count_ - 1) : 0;
  }
  T& local() { return slots_[local_index()].value; }
  T& at(std::size_t index) { return slots_[index].value; }
  const T& at(std::size_t index) const { return slots_[index].value; }
  std::size_t size() const { return count_; }

 private:
  // A cache line each: neighbours' writes must not invalidate one another's.
  struct alignas(64) Slot {
    T value;
  };
  std::size_t count_;
  std::unique_ptr<Slot[]> slots_;
};

}  // namespace kel_ctrl::runtime
