/*
 * Publishes sandbox usage events to NATS JetStream from coroutines, with the blocking client calls
 * moved to a thread pool. connect parses the URL, chooses credentials, opens the connection,
 * ensures the stream and returns a publisher that holds a shared Context. Each publish call builds
 * its envelope at once and spawns a detached task, which serialises it, sends it on the pool and
 * logs the outcome. Tasks share ownership of the Context, so the connection outlives a publisher
 * destroyed while they run. Failures reported by the client end in log lines, not in errors to the
 * caller.
 */
#include "usage_events/publisher.hpp"

#include <cstdlib>
#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nats/nats.h>
#include <spdlog/spdlog.h>

#include "utils/jetstream.hpp"
#include "utils/unicode_text.hpp"

namespace kel_ctrl::usage_events {

namespace asio = boost::asio;

// Owns both client handles. The publisher and each running publish task hold it by shared_ptr, and
// the last one to let go closes the connection.
struct UsagePublisher::Context {
  natsConnection* connection = nullptr;
  jsCtx* jetstream = nullptr;
  std::shared_ptr<asio::thread_pool> pool;
  // The executor that connect ran on; publish tasks are spawned on it.
  asio::any_io_executor io;
  std::chrono::milliseconds request_timeout;

  ~Context() {
    // The JetStream context was made from the connection, so it goes first. Both handles are still
    // null when connect gives up early, which the client's destroy functions accept.
    jsCtx_Destroy(jetstream);
    natsConnection_Destroy(connection);
  }
};

namespace {

using Context = UsagePublisher::Context;

// Runs a blocking client call on the pool and resumes the awaiting coroutine on its own
// executor, so no client call ever blocks an I/O thread.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(asio::thread_pool& pool, F fn) {
  using T = std::invoke_result_t<F&>;
  // The completion signature carries only a T and no exception, so fn has to report failure
  // through its return value.
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [&pool](auto handler, F f) {
        // Tracked, so the I/O context keeps running until the answer is delivered.
        auto home = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        asio::post(pool, [handler = std::move(handler), home = std::move(home),
                          f = std::move(f)]() mutable {
          T value = f();
          // The second hop matters: calling the handler directly here would resume the coroutine
          // on the pool thread.
          asio::post(home, [handler = std::move(handler), value = std::move(value)]() mutable {
            std::move(handler)(std::move(value));
          });
        });
      },
      asio::use_awaitable, std::move(fn));
}

std::string client_error(natsStatus status) { return utils::nats_error_text(status); }

using utils::env_text;

// Result of open_blocking. With Failure::None the receiver takes ownership of both handles; after
// a failure there is nothing to release and error holds the client's text.
struct Opened {
  natsConnection* connection = nullptr;
  jsCtx* jetstream = nullptr;
  enum class Failure { None, Connect, JetStream } failure = Failure::None;
  std::string error;
};

// One connection attempt, then the JetStream account check; on any failure nothing is kept.
Opened open_blocking(const std::string& url, const NatsAuth& auth, std::chrono::milliseconds wait) {
  Opened out;
  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  // Each step runs only while s is still NATS_OK, so s keeps the first failure and the options are
  // destroyed in one place. Kind::None sets no credentials at all.
  if (s == NATS_OK) s = natsOptions_SetURL(opts, url.c_str());
  if (s == NATS_OK && auth.kind == NatsAuth::Kind::Token) s = natsOptions_SetToken(opts, auth.token.c_str());
  if (s == NATS_OK && auth.kind == NatsAuth::Kind::UserPassword) {
    s = natsOptions_SetUserInfo(opts, auth.user.c_str(), auth.password.c_str());
  }
  if (s == NATS_OK) s = natsConnection_Connect(&out.connection, opts);
  if (s != NATS_OK) {
    out.failure = Opened::Failure::Connect;
    out.error = client_error(s);
  }
  natsOptions_Destroy(opts);
  if (s != NATS_OK) return out;

  jsOptions js_opts;
  jsOptions_Init(&js_opts);
  // Milliseconds; this bounds the account request below and later JetStream API calls made through
  // this context.
  js_opts.Wait = wait.count();
  s = natsConnection_JetStream(&out.jetstream, out.connection, &js_opts);
  if (s == NATS_OK) {
    jsAccountInfo* info = nullptr;
    jsErrCode code{};
    // This asks the server, so a server without JetStream is found here and not at the first
    // publish. Only the status counts; the account data is discarded.
    s = js_GetAccountInfo(&info, out.jetstream, nullptr, &code);
    jsAccountInfo_Destroy(info);
  }
  if (s != NATS_OK) {
    out.failure = Opened::Failure::JetStream;
    out.error = client_error(s);
    jsCtx_Destroy(out.jetstream);
    natsConnection_Destroy(out.connection);
    // Cleared so that the caller cannot take over handles that were just destroyed.
    out.jetstream = nullptr;
    out.connection = nullptr;
  }
  return out;
}

// An empty result means the stream is in place; a value is the failure text that
// ensure_sandbox_stream logs.
std::optional<std::string> ensure_stream_blocking(jsCtx* js) {
  return utils::ensure_work_queue_stream(js, std::string(kStreamName), std::string(kStreamDescription),
                                           std::string(kStreamSubjects));
}

// A failure is only logged and connect still returns a publisher, because the stream may be
// created later over the same connection.
asio::awaitable<void> ensure_sandbox_stream(Context& ctx) {
  auto failure = co_await on_pool(*ctx.pool, [js = ctx.jetstream] { return ensure_stream_blocking(js); });
  if (!failure) {
    spdlog::info("Usage publisher: ensured JetStream stream {} (subjects=[{}])", kStreamName,
                 kStreamSubjects);
  } else {
    spdlog::warn(
        "Usage publisher: failed to ensure stream {}: {}. Subsequent publishes will fail with "
        "'no stream matches subject' until the stream exists.",
        kStreamName, *failure);
  }
}

// SendFailed and AckFailed both mean no confirmation arrived; they differ in the causes that
// publish_task suggests in its warning. error stays empty for Acked.
struct PublishOutcome {
  enum class Kind { Acked, SendFailed, AckFailed } kind = Kind::Acked;
  std::string error;
};

PublishOutcome publish_blocking(const Context& ctx, const std::string& subject,
                                const std::string& message_id, const std::string& body) {
  natsMsg* msg = nullptr;
  natsStatus s = natsMsg_Create(&msg, subject.c_str(), nullptr, body.data(), static_cast<int>(body.size()));
  // JetStream uses this header to recognise a repeated message, so it must carry the envelope's
  // own message_id.
  if (s == NATS_OK) s = natsMsgHeader_Set(msg, std::string(kMsgIdHeader).c_str(), message_id.c_str());
  jsErrCode code{};
  if (s == NATS_OK) {
    jsPubOptions opts;
    jsPubOptions_Init(&opts);
    opts.MaxWait = ctx.request_timeout.count();
    jsPubAck* ack = nullptr;
    s = js_PublishMsg(&ack, ctx.jetstream, msg, &opts, &code);
    // The acknowledgement's contents are not read; the status and error code decide the outcome.
    jsPubAck_Destroy(ack);
  }
  // js_PublishMsg leaves the message with the caller, so it is destroyed here on success and
  // failure alike.
  natsMsg_Destroy(msg);
  if (s == NATS_OK) return {};
  // The message went out when the failure is about its answer: none came in time, no
  // stream listens on the subject, or the stream refused it.
  bool sent = s == NATS_TIMEOUT || s == NATS_NO_RESPONDERS || s == NATS_ERR || code != 0;
  // For example, NATS_TIMEOUT gives AckFailed, while NATS_CONNECTION_CLOSED with code 0 gives
  // SendFailed.
  return {sent ? PublishOutcome::Kind::AckFailed : PublishOutcome::Kind::SendFailed, client_error(s)};
}

// Parameters are taken by value because the task outlives the call that spawned it; they live in
// the coroutine frame until it ends.
template <class P>
asio::awaitable<void> publish_task(std::shared_ptr<Context> ctx, std::string subject,
                                   std::string message_id, SandboxEnvelope<P> envelope) {
  auto body = serialize(envelope);
  // An event that cannot be serialised is dropped here, before anything is sent.
  if (!body) {
    spdlog::warn("Usage publisher: failed to serialize envelope for {}: {}", subject, body.error());
    co_return;
  }
  // Capturing by reference works because this coroutine stays suspended, with its frame alive,
  // until the pool has delivered the outcome.
  auto outcome = co_await on_pool(*ctx->pool, [&ctx, &subject, &message_id, &body] {
    return publish_blocking(*ctx, subject, message_id, *body);
  });
  switch (outcome.kind) {
    case PublishOutcome::Kind::Acked:
      spdlog::info("Usage publisher: published {} (message_id={})", subject, message_id);
      break;
    case PublishOutcome::Kind::SendFailed:
      spdlog::warn(
          "Usage publisher: publish error for {} (message_id={}): {}. Likely causes: NATS "
          "unreachable, JetStream not enabled, or no stream configured for subject {}.",
          subject, message_id, outcome.error, subject);
      break;
    case PublishOutcome::Kind::AckFailed:
      spdlog::warn(
          "Usage publisher: ack error for {} (message_id={}): {}. Likely causes: no JetStream "
          "stream matches subject, or ack timeout. Ensure cloud service has created the "
          "TOVU_SANDBOX stream.",
          subject, message_id, outcome.error);
      break;
  }
}

template <class P>
void spawn_publish(std::shared_ptr<Context> ctx, std::string subject, std::string message_id,
                   SandboxEnvelope<P> envelope) {
  // Copied beforehand because ctx is moved within the next call, and the order in which arguments
  // are evaluated is not fixed.
  auto io = ctx->io;
  asio::co_spawn(io, publish_task(std::move(ctx), std::move(subject), std::move(message_id), std::move(envelope)),
                 [](std::exception_ptr e) {
                   // A null pointer means the task ran to its end, which includes failures it has
                   // already logged itself.
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     spdlog::error("Usage publisher: publishing task failed: {}", ex.what());
                   }
                 });
}

// Follows the subject directly in the drop warnings, hence the leading space: "dropping
// sandbox.usage.started event. Set ...".
constexpr const char* kDisabledTail =
    " event. Set USAGE_NATS_URL and ensure NATS/JetStream is reachable.";

}  // namespace

asio::awaitable<std::optional<UsagePublisher>> UsagePublisher::from_env(PublisherOptions options) {
  auto url = env_text("USAGE_NATS_URL");
  // Only an unset first variable falls back. The check for an empty value comes afterwards, so it
  // applies to whichever variable was chosen.
  if (!url) url = env_text("NATS_URL");
  if (!url || url->empty()) {
    spdlog::warn(
        "Usage publisher disabled: neither USAGE_NATS_URL nor NATS_URL is set. Sandbox lifecycle "
        "events will NOT be recorded for billing/uptime accounting.");
    co_return std::nullopt;
  }
  co_return co_await connect(std::move(*url), std::move(options));
}

asio::awaitable<std::optional<UsagePublisher>> UsagePublisher::connect(std::string url,
                                                                       PublisherOptions options) {
  auto info = usage_events::extract_userinfo(url);
  if (!info) {
    // The raw URL may contain a password, so only its reduced form is logged.
    spdlog::warn("Usage publisher: could not parse NATS URL {}: {} — usage tracking will be dropped.",
                 loggable_unparsed_url(url), info.error());
    co_return std::nullopt;
  }
  auto token = env_text("USAGE_NATS_TOKEN");
  auto auth = choose_auth(*info, token);
  // Made from the URL already stripped of credentials and used in each later log line of this
  // function.
  auto shown = loggable_url(info->url);

  auto ctx = std::make_shared<Context>();
  // Without a pool from the caller, four threads are created, so up to four client calls of this
  // publisher can block at once.
  ctx->pool = options.blocking_pool ? options.blocking_pool : std::make_shared<asio::thread_pool>(4);
  ctx->io = co_await asio::this_coro::executor;
  ctx->request_timeout = options.request_timeout;

  // The references to info and auth stay valid because this frame is suspended until open_blocking
  // has returned.
  auto opened = co_await on_pool(*ctx->pool, [&info, &auth, wait = options.request_timeout] {
    return open_blocking(info->url, auth, wait);
  });
  switch (opened.failure) {
    case Opened::Failure::Connect:
      spdlog::warn(
          "Usage publisher: failed to connect to NATS at {}: {} — usage tracking will be dropped. "
          "Start a NATS server with JetStream enabled.",
          shown, opened.error);
      co_return std::nullopt;
    case Opened::Failure::JetStream:
      spdlog::warn(
          "Usage publisher: connected to NATS at {} but JetStream is not available ({}). Start "
          "nats-server with `-js` / jetstream enabled. Usage tracking will be dropped.",
          shown, opened.error);
      co_return std::nullopt;
    case Opened::Failure::None:
      break;
  }
  // From here on the Context destructor is responsible for both handles.
  ctx->connection = opened.connection;
  ctx->jetstream = opened.jetstream;

  co_await ensure_sandbox_stream(*ctx);
  spdlog::info("Usage publisher connected to NATS JetStream at {}", shown);
  co_return UsagePublisher(std::move(ctx));
}

void UsagePublisher::publish_started(const std::optional<UsagePublisher>& publisher,
                                     std::string sandbox_id, const SandboxUsageRecord& record) {
  if (!publisher) {
    spdlog::warn("Usage publisher disabled — dropping {}{} sandbox_id={}", kStartedSubject,
                 kDisabledTail, sandbox_id);
    return;
  }
  // Built in the caller's context rather than in the task, so the event's times are those of this
  // call even if publishing is delayed.
  auto envelope = build_started_event(std::move(sandbox_id), record);
  // Copied out before the envelope is moved into the task, which needs the id separately for the
  // message header and its log lines.
  auto message_id = envelope.message_id;
  spawn_publish(publisher->context_, std::string(kStartedSubject), std::move(message_id),
                std::move(envelope));
}

void UsagePublisher::publish_stopped(const std::optional<UsagePublisher>& publisher,
                                     std::string sandbox_id, const SandboxUsageRecord& record,
                                     std::string reason) {
  if (!publisher) {
    spdlog::warn("Usage publisher disabled — dropping {}{} sandbox_id={} reason={}", kStoppedSubject,
                 kDisabledTail, sandbox_id, reason);
    return;
  }
  // Built before spawning, as in publish_started; record is only read during this call and need
  // not outlive it.
  auto envelope = build_stopped_event(std::move(sandbox_id), record, std::move(reason));
  auto message_id = envelope.message_id;
  spawn_publish(publisher->context_, std::string(kStoppedSubject), std::move(message_id),
                std::move(envelope));
}

}  // namespace kel_ctrl::usage_events
