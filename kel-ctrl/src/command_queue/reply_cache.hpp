#pragma once
// The worker's memory of its last replies by command id, so that a redelivered command is
// answered again without running twice. Least recently used entries go first. Not locked.
#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "command_queue/messages.hpp"

namespace kel_ctrl::command_queue {

inline constexpr std::size_t kReplyCacheCapacity = 256;

class ReplyCache {
 public:
  explicit ReplyCache(std::size_t capacity = kReplyCacheCapacity) : capacity_(capacity) {}

  // A copy of the reply, which becomes the most recently used.
  std::optional<CommandReply> get(const std::string& command_id) {
    auto it = index_.find(command_id);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  void put(const std::string& command_id, CommandReply reply) {
    if (auto it = index_.find(command_id); it != index_.end()) {
      it->second->second = std::move(reply);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    if (capacity_ == 0) return;
    if (index_.size() == capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(command_id, std::move(reply));
    index_.emplace(command_id, order_.begin());
  }

  std::size_t size() const { return index_.size(); }

 private:
  using Entry = std::pair<std::string, CommandReply>;
  std::size_t capacity_;
  std::list<Entry> order_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace kel_ctrl::command_queue
