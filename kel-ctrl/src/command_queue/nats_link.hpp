#pragma once
// One NATS connection and its JetStream context, shared by the dispatcher and the worker.
// Client calls that block run on a thread pool, never on an I/O thread.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nats/nats.h>

#include "result.hpp"
#include "utils/jetstream.hpp"

namespace boost::asio {
class thread_pool;
}

namespace kel_ctrl::command_queue {

// Where the worker sends its reply, and JetStream's de-duplication id.
inline constexpr std::string_view kReplyToHeader = "Nats-Reply-To";
inline constexpr std::string_view kMsgIdHeader = "Nats-Msg-Id";

using utils::nats_error_text;

class NatsLink {
 public:
  struct Options {
    // Wait for each JetStream API answer and each publish acknowledgement.
    std::chrono::milliseconds request_timeout{5000};
    // null: a small pool of the link's own.
    std::shared_ptr<boost::asio::thread_pool> blocking_pool = nullptr;
  };

  // Connects with the client's default options (no retry of the first connection) and makes the
  // JetStream context; the error is the client's text.
  static boost::asio::awaitable<std::expected<std::shared_ptr<NatsLink>, std::string>> connect(
      std::string url, Options options);
  static boost::asio::awaitable<std::expected<std::shared_ptr<NatsLink>, std::string>> connect(std::string url) {
    return connect(std::move(url), Options{});
  }

  ~NatsLink();
  NatsLink(const NatsLink&) = delete;
  NatsLink& operator=(const NatsLink&) = delete;

  natsConnection* connection() const { return connection_; }
  jsCtx* jetstream() const { return jetstream_; }
  boost::asio::thread_pool& pool() const { return *pool_; }
  std::chrono::milliseconds request_timeout() const { return request_timeout_; }

  // A plain (non-JetStream) publish without headers; the client's error text on failure.
  std::expected<void, std::string> publish(const std::string& subject, const std::string& body) const;

 private:
  NatsLink() = default;
  natsConnection* connection_ = nullptr;
  jsCtx* jetstream_ = nullptr;
  std::shared_ptr<boost::asio::thread_pool> pool_;
  std::chrono::milliseconds request_timeout_{5000};
};

}  // namespace kel_ctrl::command_queue
