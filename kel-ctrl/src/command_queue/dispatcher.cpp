/*
 * Runs sandbox commands either directly on an executor or through a NATS JetStream queue,
 * depending on whether queue state is present. On the queued path a command is wrapped in an
 * envelope, published, and answered on an inbox created for that single call. The client's
 * delivery thread hands the answer to the waiting coroutine through a channel that holds one
 * message. The inbox must be subscribed before the command is published, or a quick answer could
 * be lost. Failures of the queue itself become internal errors, while errors reported by the
 * worker are converted from its reply.
 */
#include "command_queue/dispatcher.hpp"

#include <cstdlib>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "codec/reader.hpp"
#include "codec/writer.hpp"
#include "command_queue/execute.hpp"
#include "runtime/blocking.hpp"

namespace kel_ctrl::command_queue {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Carries the inbox's first message (or the subscription's end) from the client's delivery
// thread to the waiting coroutine.
using ReplyChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

void on_reply(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto& channel = *static_cast<std::shared_ptr<ReplyChannel>*>(closure);
  const char* data = natsMsg_GetData(msg);
  // The channel holds one message, so while the first is waiting in it further sends fail and
  // those replies are dropped. The explicit length keeps payloads with zero bytes whole.
  channel->try_send(boost::system::error_code{}, std::string(data, static_cast<std::size_t>(natsMsg_GetDataLength(msg))));
  natsMsg_Destroy(msg);
}

// The client calls this once no further message can be delivered; it owns the closure.
void on_subscription_closed(void* closure) {
  // If a reply is still in the channel, the end marker sent here doesn't fit and is dropped, so it
  // can't displace the reply.
  auto* channel = static_cast<std::shared_ptr<ReplyChannel>*>(closure);
  (*channel)->try_send(asio::error::eof, std::string());
  delete channel;
}

// The caller tests sub: null means that subscribing failed and error says why; otherwise the
// caller must unsubscribe and destroy it.
struct Inbox {
  natsSubscription* sub = nullptr;
  std::string subject;
  std::string error;
};

Inbox subscribe_inbox(natsConnection* nc, const std::shared_ptr<ReplyChannel>& channel) {
  Inbox out;
  natsInbox* inbox = nullptr;
  natsStatus s = natsInbox_Create(&inbox);
  if (s == NATS_OK) out.subject = inbox;
  natsInbox_Destroy(inbox);
  // The callbacks get their own shared_ptr on the heap, so the channel outlives a coroutine that
  // has timed out while a delivery is still running.
  auto* closure = new std::shared_ptr<ReplyChannel>(channel);
  if (s == NATS_OK) s = natsConnection_Subscribe(&out.sub, nc, out.subject.c_str(), on_reply, closure);
  // From here on the closure belongs to on_subscription_closed, which deletes it after the last
  // delivery.
  if (s == NATS_OK) s = natsSubscription_SetOnCompleteCB(out.sub, on_subscription_closed, closure);
  if (s != NATS_OK) {
    out.error = nats_error_text(s);
    if (out.sub != nullptr) {
      natsSubscription_Unsubscribe(out.sub);
      natsSubscription_Destroy(out.sub);
      out.sub = nullptr;
    } else {
      // No subscription was made, so no callback can hold the closure and it is freed here.
      delete closure;
    }
  }
  return out;
}

// Send means that the message did not get out; Ack means that it was sent but not confirmed by the
// stream, so the command may still have been stored.
struct Published {
  enum class Failure { None, Send, Ack } failure = Failure::None;
  std::string error;
};

Published publish_command(const NatsLink& link, const std::string& subject, const std::string& inbox,
                          const std::string& message_id, const std::string& body) {
  natsMsg* msg = nullptr;
  natsStatus s = natsMsg_Create(&msg, subject.c_str(), nullptr, body.data(), static_cast<int>(body.size()));
  // The inbox travels in a header because a JetStream publish uses the message's own reply subject
  // for the stream's acknowledgement.
  if (s == NATS_OK) s = natsMsgHeader_Set(msg, std::string(kReplyToHeader).c_str(), inbox.c_str());
  if (s == NATS_OK) s = natsMsgHeader_Set(msg, std::string(kMsgIdHeader).c_str(), message_id.c_str());
  if (s != NATS_OK) {
    natsMsg_Destroy(msg);
    return {Published::Failure::Send, nats_error_text(s)};
  }
  jsPubOptions opts;
  jsPubOptions_Init(&opts);
  opts.MaxWait = link.request_timeout().count();
  jsPubAck* ack = nullptr;
  jsErrCode code{};
  // Blocks until the stream acknowledges the message or MaxWait runs out, so callers run this off
  // the coroutine's thread.
  s = js_PublishMsg(&ack, link.jetstream(), msg, &opts, &code);
  jsPubAck_Destroy(ack);
  natsMsg_Destroy(msg);
  if (s == NATS_OK) return {};
  // The message left the client when what failed is its answer: none in time, no stream on the
  // subject, or the stream refused it.
  bool sent = s == NATS_TIMEOUT || s == NATS_NO_RESPONDERS || s == NATS_ERR || code != 0;
  return {sent ? Published::Failure::Ack : Published::Failure::Send, nats_error_text(s)};
}

AppError internal(std::string text) { return AppError::internal_error(std::move(text)); }

Result<models::SandboxInfo> sandbox_of(const CreateOk& ok) {
  // The sandbox arrives as loose JSON; writing it out and reading it back through the codec
  // applies the record's checks for required fields and types.
  auto info = codec::read_json<models::SandboxInfo>(ok.sandbox.dump());
  if (!info) return std::unexpected(internal(fmt::format("queue reply decode failed: {}", info.error().detail())));
  return std::move(*info);
}

// A create's answer: the sandbox of create_ok, the worker's error of err.
Result<models::SandboxInfo> read_create_reply(CommandReply reply, std::string_view operation) {
  if (auto* ok = std::get_if<CreateOk>(&reply)) return sandbox_of(*ok);
  if (auto* err = std::get_if<ErrReply>(&reply)) return std::unexpected(from_command_error(std::move(err->error)));
  // Only DeleteOk is left at this point, and it can't answer a create.
  return std::unexpected(internal(fmt::format("queue returned DeleteOk for {}", operation)));
}

}  // namespace

// Reads whole seconds with an optional plus sign. Unset, empty, signed negative or otherwise
// malformed text gives the default, but 0 is accepted and means that send_and_await_reply doesn't
// wait.
std::chrono::seconds queue_request_timeout_from_env() {
  const char* raw = std::getenv("KEL_QUEUE_REQUEST_TIMEOUT_SECS");
  if (raw == nullptr) return kDefaultReplyTimeout;
  std::string_view text = raw;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return kDefaultReplyTimeout;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultReplyTimeout;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161, digit 5 still fits as
    // the largest 64-bit number, while digit 6 lowers the limit to 1844674407370955160 and gives
    // the default.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return kDefaultReplyTimeout;
    value = value * 10 + digit;
  }
  // Far beyond any wait that could end; keeps the duration's arithmetic in range.
  constexpr std::uint64_t kCap = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  // The cap works out at 9223372036 seconds, so 10000000000 is lowered to that, whereas a number
  // beyond 64 bits has already fallen back to the default.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(value, kCap)));
}

// A null queue is what makes each command method take the direct path.
CommandDispatcher CommandDispatcher::direct(std::shared_ptr<CommandExecutor> executor) {
  return CommandDispatcher(std::move(executor), nullptr);
}

CommandDispatcher CommandDispatcher::queued(std::shared_ptr<CommandExecutor> executor,
                                            std::shared_ptr<QueuedState> queue) {
  return CommandDispatcher(std::move(executor), std::move(queue));
}

asio::awaitable<Result<models::SandboxInfo>> CommandDispatcher::create(CommandContext context,
                                                                       models::CreateSandboxRequest request) const {
  // The request may be moved here because this branch returns; the queued path below still reads
  // it for the key and payload.
  if (!queue_) co_return co_await execute_create(*executor_, std::move(request), std::move(context));
  auto key = request.name;
  auto envelope = build_envelope(queue_->backend_id, kCommandCreate, key, context, codec::to_json(request));
  CO_TRY_ASSIGN(reply, co_await send_and_await_reply(*queue_, cmd_subject(queue_->backend_id, kCommandCreate),
                                                     std::move(envelope)));
  co_return read_create_reply(std::move(reply), kCommandCreate);
}

asio::awaitable<Result<models::SandboxInfo>> CommandDispatcher::create_from_archive(
    CommandContext context, models::CreateFromArchiveRequest request) const {
  // Follows the same two paths as create(), with its own command name in the subject, the envelope
  // and the error text.
  if (!queue_) co_return co_await execute_create_from_archive(*executor_, std::move(request), std::move(context));
  auto key = request.name;
  auto envelope =
      build_envelope(queue_->backend_id, kCommandCreateFromArchive, key, context, codec::to_json(request));
  CO_TRY_ASSIGN(reply, co_await send_and_await_reply(
                           *queue_, cmd_subject(queue_->backend_id, kCommandCreateFromArchive), std::move(envelope)));
  co_return read_create_reply(std::move(reply), kCommandCreateFromArchive);
}

asio::awaitable<Result<void>> CommandDispatcher::delete_sandbox(std::string id) const {
  if (!queue_) co_return co_await executor_->delete_sandbox(std::move(id));
  // The id is copied into the payload, since it is needed again as the envelope's key.
  auto payload = to_json(DeleteCommandPayload{id, std::nullopt});
  // A delete carries no caller.
  auto envelope = build_envelope(queue_->backend_id, kCommandDelete, id, CommandContext{}, std::move(payload));
  CO_TRY_ASSIGN(reply, co_await send_and_await_reply(*queue_, cmd_subject(queue_->backend_id, kCommandDelete),
                                                     std::move(envelope)));
  if (std::holds_alternative<DeleteOk>(reply)) co_return ok();
  if (auto* err = std::get_if<ErrReply>(&reply)) co_return std::unexpected(from_command_error(std::move(err->error)));
  co_return std::unexpected(internal("queue returned CreateOk for delete"));
}

// The queue is taken by reference across suspensions, so the caller must keep it alive until the
// result arrives; subject and envelope are copies owned by the coroutine.
asio::awaitable<Result<CommandReply>> send_and_await_reply(const QueuedState& queue, std::string subject,
                                                           CommandEnvelope envelope) {
  const NatsLink& link = *queue.link;
  auto channel = std::make_shared<ReplyChannel>(co_await asio::this_coro::executor, 1);
  // NATS calls can block, so they go to the link's pool. Capturing by reference works because this
  // coroutine stays suspended until the call is done.
  auto inbox = co_await runtime::blocking(link.pool(), [&] { return subscribe_inbox(link.connection(), channel); });
  if (inbox.sub == nullptr) co_return std::unexpected(internal(fmt::format("queue subscribe failed: {}", inbox.error)));
  // Dropped when the call ends, whatever the outcome; later replies are lost.
  std::unique_ptr<natsSubscription, void (*)(natsSubscription*)> subscription(inbox.sub, [](natsSubscription* s) {
    // Unsubscribing also leads to on_subscription_closed, which frees the callbacks' share of the
    // channel.
    natsSubscription_Unsubscribe(s);
    natsSubscription_Destroy(s);
  });

  auto body = to_json_text(to_json(envelope));
  if (!body) co_return std::unexpected(internal(fmt::format("queue serialize failed: {}", body.error())));

  auto published = co_await runtime::blocking(link.pool(), [&] {
    return publish_command(link, subject, inbox.subject, envelope.message_id, *body);
  });
  switch (published.failure) {
    case Published::Failure::Send:
      co_return std::unexpected(internal(fmt::format("queue publish failed: {}", published.error)));
    case Published::Failure::Ack:
      co_return std::unexpected(internal(fmt::format("queue publish ack failed: {}", published.error)));
    case Published::Failure::None:
      break;
  }
  spdlog::debug("dispatcher: published {} (command_id={}, reply={})", subject, envelope.command_id, inbox.subject);

  const auto seconds = queue.reply_timeout.count();
  boost::system::error_code ec;
  std::string text;
  // The reply may already have come while the publish was being acknowledged. With a time-out of 0
  // this is the only look at the channel.
  bool received = channel->try_receive([&](boost::system::error_code e, std::string t) {
    ec = e;
    text = std::move(t);
  });
  if (!received && seconds > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The deadline is counted from the acknowledgement; a huge time-out saturates.
    const auto now = asio::steady_timer::clock_type::now();
    // Comparing in whole seconds avoids overflowing now + reply_timeout. With a nanosecond clock
    // at 3600 s, room is 9223368436, so the capped 9223372036 takes the maximum time point
    // instead.
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(asio::steady_timer::clock_type::time_point::max() - now);
    timer.expires_at(queue.reply_timeout < room ? now + queue.reply_timeout : asio::steady_timer::clock_type::time_point::max());
    // The first to finish cancels the other. as_tuple returns errors as values; if the end of the
    // subscription were thrown instead, the operator would go on waiting for the timer.
    auto outcome = co_await (channel->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 0) {
      std::tie(ec, text) = std::get<0>(std::move(outcome));
      received = true;
    }
  }
  if (!received) {
    spdlog::warn("dispatcher: timed out waiting for reply to {} (command_id={}) after {}s", subject,
                 envelope.command_id, seconds);
    // The stream has already accepted the command, so a time-out doesn't mean that it was not or
    // will not be carried out.
    co_return std::unexpected(internal(fmt::format("queue timeout after {}s", seconds)));
  }
  // An error code here is the end marker from on_subscription_closed or a failed receive; in both
  // cases text holds no reply to parse.
  if (ec) co_return std::unexpected(internal("queue reply subscription ended unexpectedly"));
  auto reply = parse_reply(text);
  if (!reply) co_return std::unexpected(internal(fmt::format("queue reply decode failed: {}", reply.error())));
  co_return std::move(*reply);
}

}  // namespace kel_ctrl::command_queue
