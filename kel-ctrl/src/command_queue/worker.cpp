/*
 * Pulls commands from a durable JetStream consumer, runs them through the executor and answers
 * each with a reply and an event. An outer loop sets up stream and consumer, then fetches until
 * the subscription ends or fails, and starts over until stopped. NATS calls that wait for the
 * server run on the link's pool, while the messages of a batch are handled one after another in
 * the coroutine. A reply is cached before it is published, and the message is acknowledged last,
 * so a redelivery finds the cached answer instead of running the command again.
 */
#include "command_queue/worker.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "codec/reader.hpp"
#include "codec/writer.hpp"
#include "command_queue/execute.hpp"
#include "command_queue/reply_cache.hpp"
#include "runtime/async_rwlock.hpp"
#include "runtime/blocking.hpp"
#include "utils/debug_quote.hpp"

namespace kel_ctrl::command_queue {
namespace asio = boost::asio;

// Held through a shared pointer, so the copy of the worker inside the running loop sees a stop
// requested through another copy.
struct CommandWorker::State {
  std::shared_ptr<NatsLink> link;
  std::shared_ptr<CommandExecutor> executor;
  std::string backend_id;
  WorkerTiming timing;
  runtime::AsyncRwLock cache_lock;
  ReplyCache cache{kReplyCacheCapacity};
  std::atomic<bool> stopped{false};
};

namespace {

using Outcome = std::expected<void, std::string>;
using MsgPtr = std::unique_ptr<natsMsg, void (*)(natsMsg*)>;

// The client takes durations as whole nanoseconds; coarser units convert on the way in, so 5 ms
// becomes 5000000.
std::int64_t nanos(std::chrono::nanoseconds d) { return d.count(); }

// Only the status counts; the info is fetched just to be freed, and stays null when the lookup
// fails.
natsStatus look_up_stream(jsCtx* js) {
  jsStreamInfo* info = nullptr;
  jsErrCode code{};
  natsStatus s = js_GetStreamInfo(&info, js, std::string(kCommandStream).c_str(), nullptr, &code);
  jsStreamInfo_Destroy(info);
  return s;
}

natsStatus look_up_consumer(jsCtx* js, const std::string& consumer_name) {
  jsConsumerInfo* info = nullptr;
  jsErrCode code{};
  natsStatus s = js_GetConsumerInfo(&info, js, std::string(kCommandStream).c_str(), consumer_name.c_str(), nullptr, &code);
  jsConsumerInfo_Destroy(info);
  return s;
}

// Look at the error first: the consumer field names the step that was tried, and reads Created or
// Updated even when that step failed.
struct Bootstrap {
  std::optional<std::string> error;
  enum class Consumer { Kept, Created, Updated } consumer = Consumer::Kept;
};

// Brings the server to the state the fetch loop needs: the stream first, since the consumer lives
// in it, then the durable consumer. Running it again is harmless, because a consumer with the
// right filter is kept.
Bootstrap ensure_blocking(jsCtx* js, const std::string& consumer_name, const std::string& filter) {
  Bootstrap out;
  const std::string name(kCommandStream);
  out.error = utils::ensure_work_queue_stream(js, name, std::string(kCommandStreamDescription),
                                                std::string(kCommandStreamSubjects));
  if (out.error) return out;
  jsErrCode code{};
  natsStatus s = look_up_stream(js);
  if (s != NATS_OK) {
    out.error = nats_error_text(s);
    return out;
  }

  jsConsumerConfig cc;
  jsConsumerConfig_Init(&cc);
  // The config holds bare pointers, so both strings must outlive the add and update calls below.
  cc.Durable = consumer_name.c_str();
  cc.FilterSubject = filter.c_str();
  // Each message needs its own acknowledgement; one left without it is delivered again after
  // AckWait.
  cc.AckPolicy = js_AckExplicit;
  cc.AckWait = nanos(kConsumerAckWait);
  cc.InactiveThreshold = nanos(kConsumerInactiveThreshold);
  // A new consumer starts with the oldest command in the stream, so commands published before it
  // existed are still run.
  cc.DeliverPolicy = js_DeliverAll;
  cc.ReplayPolicy = js_ReplayInstant;

  jsConsumerInfo* info = nullptr;
  s = js_GetConsumerInfo(&info, js, name.c_str(), consumer_name.c_str(), nullptr, &code);
  if (s != NATS_OK) {
    // Whatever the lookup's reason, creating is the way forward.
    jsConsumerInfo_Destroy(info);
    info = nullptr;
    s = js_AddConsumer(&info, js, name.c_str(), &cc, nullptr, &code);
    out.consumer = Bootstrap::Consumer::Created;
  } else {
    const char* current = info->Config != nullptr ? info->Config->FilterSubject : nullptr;
    // Only the filter is compared; a consumer that matches here keeps its other settings as they
    // are. The comparison has to come before the destroy, because the current filter points into
    // the info.
    const bool same = current != nullptr && filter == current;
    jsConsumerInfo_Destroy(info);
    info = nullptr;
    if (!same) {
      s = js_UpdateConsumer(&info, js, name.c_str(), &cc, nullptr, &code);
      out.consumer = Bootstrap::Consumer::Updated;
    }
  }
  jsConsumerInfo_Destroy(info);
  if (s != NATS_OK) out.error = nats_error_text(s);
  return out;
}

// Either a subscription that the caller must destroy, or null with the error text.
struct Opened {
  natsSubscription* sub = nullptr;
  std::string error;
};

// Checks the stream and the consumer before subscribing, so that a missing one is reported by its
// own lookup and the caller can go back to the bootstrap.
Opened open_blocking(jsCtx* js, const std::string& consumer_name, const std::string& filter) {
  Opened out;
  const std::string stream(kCommandStream);
  jsErrCode code{};
  natsStatus s = look_up_stream(js);
  if (s != NATS_OK) {
    out.error = nats_error_text(s);
    return out;
  }
  s = look_up_consumer(js, consumer_name);
  if (s != NATS_OK) {
    out.error = fmt::format("consumer lookup failed: {}", nats_error_text(s));
    return out;
  }
  jsSubOptions so;
  jsSubOptions_Init(&so);
  // Naming both stream and consumer binds the subscription to the consumer made by the bootstrap,
  // instead of having the client create one.
  so.Stream = stream.c_str();
  so.Consumer = consumer_name.c_str();
  // Acknowledging is left to handle_message, which does it once the reply is cached.
  so.ManualAck = true;
  s = js_PullSubscribe(&out.sub, js, filter.c_str(), consumer_name.c_str(), nullptr, &so, &code);
  if (s != NATS_OK) {
    out.error = nats_error_text(s);
    natsSubscription_Destroy(out.sub);
    out.sub = nullptr;
  }
  return out;
}

// The kind steers process_messages: Messages are handled, Idle and Error lead to another fetch on
// the same subscription, and Ended goes back to run_loop for a new bootstrap.
struct Fetched {
  std::vector<MsgPtr> messages;
  enum class Kind { Messages, Idle, Ended, Error } kind = Kind::Messages;
  std::string error;
};

// Appends the fetched messages to the result and returns the client's status; when the request
// fails, nothing is added.
natsStatus fetch_into(Fetched& out, natsSubscription* sub, jsFetchRequest& req) {
  natsMsgList list{};
  natsStatus s = natsSubscription_FetchRequest(&list, sub, &req);
  if (s == NATS_OK) {
    for (int i = 0; i < list.Count; ++i) {
      out.messages.emplace_back(list.Msgs[i], natsMsg_Destroy);
      // The message now belongs to the vector. Clearing the slot keeps the list's destroy below
      // from freeing it a second time.
      list.Msgs[i] = nullptr;
    }
  }
  natsMsgList_Destroy(&list);
  return s;
}

// What is already pending comes at once, up to a batch; only when nothing is does a pull wait
// (with heartbeats) for the next message, so no command waits for a batch to fill up.
Fetched fetch_blocking(natsConnection* nc, natsSubscription* sub, jsCtx* js, const std::string& consumer_name,
                       const WorkerTiming& t) {
  Fetched out;
  // A pull asked for while the connection is down waits in the reconnect buffer and reaches the
  // server with the reconnect, beside the newer ones; what the server hands such a stale pull
  // the client drops, and the command then waits out the acknowledgement wait (600 s).
  if (const auto status = natsConnection_Status(nc); status != NATS_CONN_STATUS_CONNECTED) {
    if (status == NATS_CONN_STATUS_CLOSED) {
      out.kind = Fetched::Kind::Ended;
    } else {
      // Without this sleep the caller would spin, as Idle makes it fetch again at once. An expiry
      // of 50 ms sleeps 50 ms, one of 5000 ms sleeps 100 ms.
      std::this_thread::sleep_for(std::min(t.fetch_expiry, std::chrono::milliseconds(100)));
      out.kind = Fetched::Kind::Idle;
    }
    return out;
  }
  jsFetchRequest req;
  jsFetchRequest_Init(&req);
  req.Batch = t.batch;
  req.NoWait = true;
  req.Expires = nanos(t.fetch_expiry);
  natsStatus s = fetch_into(out, sub, req);
  // Both statuses are taken to mean that nothing was pending, so the waiting pull follows. Other
  // failures skip it and are sorted out below.
  if (s == NATS_TIMEOUT || s == NATS_NOT_FOUND) {
    // Starting from a fresh request also clears NoWait, which would make the second pull return at
    // once as well.
    jsFetchRequest_Init(&req);
    req.Batch = 1;
    req.Expires = nanos(t.fetch_expiry);
    req.Heartbeat = nanos(t.heartbeat);
    s = fetch_into(out, sub, req);
  }
  if (s == NATS_OK) return out;
  // A wait that ran out without a command is the normal quiet case, not an error.
  if (s == NATS_TIMEOUT) {
    out.kind = Fetched::Kind::Idle;
  } else if (s == NATS_CONNECTION_CLOSED || s == NATS_INVALID_SUBSCRIPTION) {
    out.kind = Fetched::Kind::Ended;
  } else {
    // Provisional: the lookup below turns it into Ended if the consumer is not found, while any
    // other lookup result leaves the error to be logged.
    out.kind = Fetched::Kind::Error;
    out.error = nats_error_text(s);
    // A consumer that is gone ends this message stream; the next bootstrap recreates it.
    if (look_up_consumer(js, consumer_name) == NATS_NOT_FOUND) out.kind = Fetched::Kind::Ended;
  }
  return out;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // As a tuple, the timer's error code is returned rather than thrown, so a cancelled wait simply
  // ends the pause early.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

template <class T>
codec::Decoded<T> read_payload(const Json& payload) {
  return codec::read_json_value<T>(nlohmann::json(payload));
}

// Turns an unreadable payload into an ordinary error reply, so the command is answered, cached and
// acknowledged instead of being delivered again and again.
CommandReply bad_payload(std::string_view command_type, const codec::DecodeError& error) {
  return CommandWorker::reply_from_err(
      AppError::invalid_request(fmt::format("bad {} payload: {}", command_type, error.detail())));
}

CommandReply create_reply(const Result<models::SandboxInfo>& created) {
  if (!created) return CommandWorker::reply_from_err(created.error());
  return CreateOk{codec::to_json(*created)};
}

}  // namespace

CommandWorker::CommandWorker(std::shared_ptr<NatsLink> link, std::shared_ptr<CommandExecutor> executor,
                             std::string backend_id, WorkerTiming timing)
    : state_(std::make_shared<State>()) {
  state_->link = std::move(link);
  state_->executor = std::move(executor);
  state_->backend_id = std::move(backend_id);
  state_->timing = timing;
}

const std::string& CommandWorker::backend_id() const { return state_->backend_id; }

// Only raises a flag that the loops test between rounds. A pull or pause under way runs to its
// end, and messages already fetched are still handled.
void CommandWorker::stop() const { state_->stopped = true; }

// The worker is taken by value, which keeps the shared state alive for as long as the coroutine
// runs.
asio::awaitable<void> CommandWorker::run_loop(CommandWorker worker) {
  const auto& st = *worker.state_;
  while (!st.stopped) {
    // A catch block may not contain co_await, so the handler only sets this flag and the pause
    // comes after it.
    bool failed = false;
    try {
      auto ready = co_await worker.ensure_stream_and_consumer();
      if (!ready) {
        spdlog::error("command worker: stream/consumer bootstrap failed, retrying in 5s: {}", ready.error());
        co_await pause(st.timing.retry_pause);
        continue;
      }
      spdlog::info("command worker: ready, filter={}", cmd_subject_filter(st.backend_id));
      // A return without error means stopped or ended. The loop test tells them apart, and an
      // ended stream is bootstrapped again without a pause.
      auto ended = co_await worker.process_messages();
      if (!ended) {
        spdlog::warn("command worker: message loop ended with error, reconnecting: {}", ended.error());
        failed = true;
      }
    } catch (const std::exception& e) {
      // The loop outlives any one failure.
      spdlog::warn("command worker: message loop ended with error, reconnecting: {}", e.what());
      failed = true;
    }
    if (failed) co_await pause(st.timing.retry_pause);
  }
}

asio::awaitable<Outcome> CommandWorker::ensure_stream_and_consumer() const {
  const auto& st = *state_;
  const std::string name = worker_consumer_name(st.backend_id);
  const std::string filter = cmd_subject_filter(st.backend_id);
  // The lambda borrows the two strings from this coroutine's frame, which stays suspended, and so
  // intact, until the pool is done.
  auto done = co_await runtime::blocking(st.link->pool(), [&] { return ensure_blocking(st.link->jetstream(), name, filter); });
  if (done.error) co_return std::unexpected(std::move(*done.error));
  if (done.consumer == Bootstrap::Consumer::Created) spdlog::info("command worker: created consumer {}", name);
  if (done.consumer == Bootstrap::Consumer::Updated) spdlog::info("command worker: updated consumer {}", name);
  co_return Outcome{};
}

asio::awaitable<Outcome> CommandWorker::process_messages() const {
  const auto& st = *state_;
  const std::string name = worker_consumer_name(st.backend_id);
  const std::string filter = cmd_subject_filter(st.backend_id);
  jsCtx* js = st.link->jetstream();
  auto opened = co_await runtime::blocking(st.link->pool(), [&] { return open_blocking(js, name, filter); });
  if (opened.sub == nullptr) co_return std::unexpected(std::move(opened.error));
  // Destroys the subscription on each way out, including an exception from a command.
  std::unique_ptr<natsSubscription, void (*)(natsSubscription*)> sub(opened.sub, natsSubscription_Destroy);

  while (!st.stopped) {
    auto fetched = co_await runtime::blocking(st.link->pool(), [&] {
      return fetch_blocking(st.link->connection(), sub.get(), js, name, st.timing);
    });
    switch (fetched.kind) {
      case Fetched::Kind::Idle:
        // Inside the switch, continue applies to the while loop, so the stop flag is tested before
        // the next fetch.
        continue;
      case Fetched::Kind::Ended:
        co_return Outcome{};
      case Fetched::Kind::Error:
        spdlog::warn("command worker: stream error: {}", fetched.error);
        continue;
      case Fetched::Kind::Messages:
        break;
    }
    // One at a time, in delivery order.
    for (auto& msg : fetched.messages) {
      // Ownership passes to handle_message, which wraps the raw pointer again. The error it
      // returns comes from the acknowledgement, so it is logged and the next message goes ahead.
      auto handled = co_await handle_message(msg.release());
      if (!handled) spdlog::warn("command worker: message handling error: {}", handled.error());
    }
  }
  co_return Outcome{};
}

// Takes ownership of the message and sees it through: decode, check the backend, look in the
// cache, run, remember, answer, acknowledge. If running the command throws, nothing has been
// cached or acknowledged, so the message is delivered again later and the command runs anew.
asio::awaitable<Outcome> CommandWorker::handle_message(natsMsg* raw) const {
  MsgPtr msg(raw, natsMsg_Destroy);
  auto& st = *state_;
  const std::string subject = natsMsg_GetSubject(msg.get()) ? natsMsg_GetSubject(msg.get()) : "";
  std::optional<std::string> reply_to;
  // Without the header the command still runs and its event still goes out; only the direct reply
  // is left out.
  if (const char* value = nullptr;
      natsMsgHeader_Get(msg.get(), std::string(kReplyToHeader).c_str(), &value) == NATS_OK && value != nullptr) {
    reply_to = value;
  }

  const char* data = natsMsg_GetData(msg.get());
  auto envelope = parse_envelope(std::string_view(data ? data : "", static_cast<std::size_t>(natsMsg_GetDataLength(msg.get()))));
  if (!envelope) {
    spdlog::warn("command worker: undecodable envelope on {}, acking to drop: {}", subject, envelope.error());
    // Redelivery would bring the same undecodable bytes, so the message is acknowledged to get it
    // out of the queue. No reply or event is sent.
    natsMsg_Ack(msg.get(), nullptr);
    co_return Outcome{};
  }

  // A command for another backend never reaches the cache lookup or the executor, but its refusal
  // is cached, published and acknowledged like any other reply.
  std::optional<CommandReply> reply =
      backend_mismatch_reply(envelope->backend_id, st.backend_id, envelope->command_id);
  if (!reply) {
    {
      // Even the lookup needs the write lock, because a hit moves the entry to the front. The
      // scope ends before the command runs, so the lock is not held during slow work.
      auto guard = co_await st.cache_lock.write();
      if (auto cached = st.cache.get(envelope->command_id)) {
        spdlog::debug("command worker: redelivery of {} → replaying cached reply", envelope->command_id);
        // Only the reply is repeated; a second event would announce the same command twice.
        if (reply_to) publish_reply(*reply_to, *cached);
        natsMsg_Ack(msg.get(), nullptr);
        co_return Outcome{};
      }
    }
    CommandContext context{envelope->account_id, envelope->user_id};
    const auto& type = envelope->command_type;
    if (type == kCommandCreate) {
      reply = co_await run_create(envelope->payload, std::move(context));
    } else if (type == kCommandCreateFromArchive) {
      reply = co_await run_create_from_archive(envelope->payload, std::move(context));
    } else if (type == kCommandDelete) {
      reply = co_await run_delete(envelope->payload);
    } else {
      // An unknown type is answered as a failure, and so also goes out as a failed event.
      reply = reply_from_err(AppError::invalid_request(fmt::format("unknown command_type: {}", type)));
    }
  }

  {
    auto guard = co_await st.cache_lock.write();
    // Storing comes before publishing and acknowledging: should the acknowledgement fail, the
    // redelivery is answered from here. Failures are stored too, so a redelivered command that
    // failed gets the same error back and is not tried again while its entry lasts.
    st.cache.put(envelope->command_id, *reply);
  }
  if (reply_to) publish_reply(*reply_to, *reply);
  publish_event(envelope->command_type, *reply);
  // Publish failures above are only logged and do not hold this back. The call does not wait for
  // the server to confirm the acknowledgement.
  if (natsStatus s = natsMsg_Ack(msg.get(), nullptr); s != NATS_OK) co_return std::unexpected(nats_error_text(s));
  co_return Outcome{};
}

asio::awaitable<CommandReply> CommandWorker::run_create(const Json& payload, CommandContext context) const {
  auto request = read_payload<models::CreateSandboxRequest>(payload);
  if (!request) co_return bad_payload(kCommandCreate, request.error());
  co_return create_reply(co_await execute_create(*state_->executor, std::move(*request), std::move(context)));
}

asio::awaitable<CommandReply> CommandWorker::run_create_from_archive(const Json& payload,
                                                                     CommandContext context) const {
  auto request = read_payload<models::CreateFromArchiveRequest>(payload);
  if (!request) co_return bad_payload(kCommandCreateFromArchive, request.error());
  co_return create_reply(
      co_await execute_create_from_archive(*state_->executor, std::move(*request), std::move(context)));
}

asio::awaitable<CommandReply> CommandWorker::run_delete(const Json& payload) const {
  auto request = delete_payload_from_json(payload);
  if (!request) {
    co_return reply_from_err(AppError::invalid_request(fmt::format("bad delete payload: {}", request.error())));
  }
  auto deleted = co_await state_->executor->delete_sandbox(std::move(request->id));
  if (!deleted) co_return reply_from_err(deleted.error());
  co_return DeleteOk{};
}

// Sends a reply to the subject named by the requester. Failures end in the log, since the command
// has already run and must still be acknowledged.
void CommandWorker::publish_reply(const std::string& reply_to, const CommandReply& reply) const {
  auto body = to_json_text(to_json(reply));
  if (!body) {
    spdlog::warn("command worker: reply serialize failed: {}", body.error());
    return;
  }
  if (auto sent = state_->link->publish(reply_to, *body); !sent) {
    spdlog::warn("command worker: reply publish failed to {}: {}", reply_to, sent.error());
  }
}

// Picks the subject by the reply first and by the command type only for a plain success. A create
// from an archive that worked goes to the created subject, and a failed delete to the failed one.
void CommandWorker::publish_event(std::string_view command_type, const CommandReply& reply) const {
  // The subject carries this worker's own id, even when the refused command named another backend.
  const auto& id = state_->backend_id;
  std::string subject;
  if (std::holds_alternative<CreateOk>(reply)) {
    subject = evt_subject_created(id);
  } else if (std::holds_alternative<ErrReply>(reply)) {
    subject = evt_subject_failed(id);
  } else if (command_type == kCommandDelete) {
    subject = evt_subject_deleted(id);
  } else {
    return;
  }
  auto body = to_json_text(to_json(reply));
  if (!body) {
    spdlog::warn("command worker: event serialize failed: {}", body.error());
    return;
  }
  if (auto sent = state_->link->publish(subject, *body); !sent) {
    spdlog::warn("command worker: event publish failed to {}: {}", subject, sent.error());
  }
}

CommandReply CommandWorker::reply_from_err(const AppError& error) { return ErrReply{to_command_error(error)}; }

// Gives no value when the ids match, which lets the command go on. The comparison is exact, so
// "default" and "Default" count as different backends.
std::optional<CommandReply> CommandWorker::backend_mismatch_reply(std::string_view envelope_backend_id,
                                                                  std::string_view worker_backend_id,
                                                                  std::string_view command_id) {
  if (envelope_backend_id == worker_backend_id) return std::nullopt;
  const auto theirs = utils::debug_quoted(envelope_backend_id);
  const auto ours = utils::debug_quoted(worker_backend_id);
  spdlog::warn("command worker: rejecting command {} — envelope backend_id={} but worker serves {}", command_id,
               theirs, ours);
  // Built by hand rather than through reply_from_err, because this code exists only on the wire
  // and no AppError kind maps to it.
  return ErrReply{CommandError{std::string(kBackendMismatchCode),
                               fmt::format("command targeted backend_id={} but worker serves {}", theirs, ours)}};
}

}  // namespace kel_ctrl::command_queue
