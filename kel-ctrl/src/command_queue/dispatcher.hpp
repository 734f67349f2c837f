#pragma once
// The one entry for create, create-from-archive and delete: run at once on this process's
// sandbox manager (direct mode) or published as a JetStream command that a worker serving the
// back-end-server id carries out, waiting for its one reply (queue mode).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "command_queue/executor.hpp"
#include "command_queue/messages.hpp"
#include "command_queue/nats_link.hpp"
#include "models/create_requests.hpp"
#include "models/views.hpp"
#include "result.hpp"

namespace kel_ctrl::command_queue {

inline constexpr std::chrono::seconds kDefaultReplyTimeout{300};

// KEL_QUEUE_REQUEST_TIMEOUT_SECS: unsigned decimal seconds with at most one leading "+";
// anything else, or unset, gives 300.
std::chrono::seconds queue_request_timeout_from_env();

struct QueuedState {
  std::shared_ptr<NatsLink> link;
  std::string backend_id;  // already resolved
  std::chrono::seconds reply_timeout = kDefaultReplyTimeout;
};

class CommandDispatcher {
 public:
  static CommandDispatcher direct(std::shared_ptr<CommandExecutor> executor);
  static CommandDispatcher queued(std::shared_ptr<CommandExecutor> executor, std::shared_ptr<QueuedState> queue);

  bool is_queue_mode() const { return queue_ != nullptr; }
  // The local executor, also in queue mode: work that never travels through the queue.
  const std::shared_ptr<CommandExecutor>& executor() const { return executor_; }

  boost::asio::awaitable<Result<models::SandboxInfo>> create(CommandContext context,
                                                             models::CreateSandboxRequest request) const;
  boost::asio::awaitable<Result<models::SandboxInfo>> create_from_archive(
      CommandContext context, models::CreateFromArchiveRequest request) const;
  boost::asio::awaitable<Result<void>> delete_sandbox(std::string id) const;

 private:
  CommandDispatcher(std::shared_ptr<CommandExecutor> executor, std::shared_ptr<QueuedState> queue)
      : executor_(std::move(executor)), queue_(std::move(queue)) {}
  std::shared_ptr<CommandExecutor> executor_;
  std::shared_ptr<QueuedState> queue_;
};

// Publishes the envelope with Nats-Reply-To and Nats-Msg-Id on `subject` and waits, from the
// stream's acknowledgement on, for the first message on a fresh inbox.
boost::asio::awaitable<Result<CommandReply>> send_and_await_reply(const QueuedState& queue,
                                                                  std::string subject,
                                                                  CommandEnvelope envelope);

}  // namespace kel_ctrl::command_queue
