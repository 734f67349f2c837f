/*
 * Opens a NATS connection with its JetStream context on the blocking pool, and closes both when
 * the last holder lets go. Each setup step runs only if the one before succeeded, so the first
 * failure supplies the error text. Publishing uses the finished connection on the caller's own
 * thread.
 */
#include "command_queue/nats_link.hpp"

#include <boost/asio/thread_pool.hpp>

#include "runtime/blocking.hpp"

namespace kel_ctrl::command_queue {

boost::asio::awaitable<std::expected<std::shared_ptr<NatsLink>, std::string>> NatsLink::connect(
    std::string url, Options options) {
  std::shared_ptr<NatsLink> link(new NatsLink());
  link->pool_ = options.blocking_pool ? options.blocking_pool : std::make_shared<boost::asio::thread_pool>(4);
  link->request_timeout_ = options.request_timeout;
  auto failure = co_await runtime::blocking(link->pool(), [&]() -> std::optional<std::string> {
    // A daemon outlives any outage of its server: it keeps reconnecting instead of giving up
    // after the client's default of 60 tries, which would leave the worker dead for good.
    natsOptions* opts = nullptr;
    natsStatus s = natsOptions_Create(&opts);
    if (s == NATS_OK) s = natsOptions_SetURL(opts, url.c_str());
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
    // The link already owns what is made from here on: if a step fails, dropping the link lets its
    // destructor release it.
    if (s == NATS_OK) s = natsConnection_Connect(&link->connection_, opts);
    natsOptions_Destroy(opts);
    if (s != NATS_OK) return nats_error_text(s);
    jsOptions js_opts;
    jsOptions_Init(&js_opts);
    js_opts.Wait = options.request_timeout.count();
    s = natsConnection_JetStream(&link->jetstream_, link->connection_, &js_opts);
    if (s != NATS_OK) return nats_error_text(s);
    return std::nullopt;
  });
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return link;
}

NatsLink::~NatsLink() {
  // The context works through the connection, so it goes first.
  jsCtx_Destroy(jetstream_);
  natsConnection_Destroy(connection_);
}

std::expected<void, std::string> NatsLink::publish(const std::string& subject, const std::string& body) const {
  // NATS_OK means the client took the message, not that a subscriber received it.
  natsStatus s = natsConnection_Publish(connection_, subject.c_str(), body.data(), static_cast<int>(body.size()));
  if (s != NATS_OK) return std::unexpected(nats_error_text(s));
  return {};
}

}  // namespace kel_ctrl::command_queue
