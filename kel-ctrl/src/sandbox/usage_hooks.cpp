/*
 * Reports sandbox starts and stops to the usage publisher, with the owner and size taken from the
 * sandbox's record in memory. One start path first stores account, user and size class in that
 * record, the other publishes what it already holds.
 */
#include "sandbox/manager.hpp"

namespace kel_ctrl::sandbox {

usage_events::SandboxUsageRecord usage_record_from_meta(const models::SandboxMeta& meta) {
  usage_events::SandboxUsageRecord r;
  r.account_id = meta.account_id;
  r.user_id = meta.user_id;
  if (meta.size_class) r.size_class = std::string(models::written_form(*meta.size_class));
  // An unset CPU count or memory size is reported as 0.
  r.cpus = meta.cpus.value_or(0);
  r.memory_bytes = meta.memory.value_or(0);
  return r;
}

boost::asio::awaitable<void> SandboxManager::record_sandbox_started(std::string sandbox_id,
                                                                    std::optional<std::string> account_id,
                                                                    std::optional<std::string> user_id,
                                                                    std::optional<models::SizeClass> size_class) {
  usage_events::SandboxUsageRecord usage;
  {
    auto g = co_await state_->sandboxes.lock.write();
    auto it = state_->sandboxes.map.find(sandbox_id);
    if (it == state_->sandboxes.map.end()) co_return;
    it->second.size_class = size_class;
    it->second.account_id = std::move(account_id);
    it->second.user_id = std::move(user_id);
    // Copied while the lock is held, so that publishing below runs without it and still sees the
    // values just stored.
    usage = usage_record_from_meta(it->second);
  }
  usage_events::UsagePublisher::publish_started(state_->usage_publisher, std::move(sandbox_id), usage);
}

boost::asio::awaitable<void> SandboxManager::publish_usage_started_from_meta(std::string sandbox_id) {
  auto meta = co_await record(sandbox_id);
  if (!meta) co_return;
  usage_events::UsagePublisher::publish_started(state_->usage_publisher, std::move(sandbox_id),
                                                usage_record_from_meta(*meta));
}

boost::asio::awaitable<void> SandboxManager::publish_usage_stopped(std::string sandbox_id, std::string reason) {
  usage_events::SandboxUsageRecord usage;
  // Unlike a start, a stop is published even when the record is gone, then with no account or
  // user; size, CPUs and memory stay at their defaults either way.
  if (auto meta = co_await record(sandbox_id)) {
    usage.account_id = meta->account_id;
    usage.user_id = meta->user_id;
  }
  usage_events::UsagePublisher::publish_stopped(state_->usage_publisher, std::move(sandbox_id), usage,
                                                std::move(reason));
}

}  // namespace kel_ctrl::sandbox
