#pragma once
// The daemon's optional link to NATS JetStream for usage events. Absent means disabled:
// every event is then dropped with a warning.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "usage_events/envelope.hpp"
#include "usage_events/nats_url.hpp"

namespace boost::asio {
class thread_pool;
}

namespace kel_ctrl::usage_events {

inline constexpr std::string_view kStreamName = "TOVU_SANDBOX";
inline constexpr std::string_view kStreamSubjects = "sandbox.>";
inline constexpr std::string_view kStreamDescription =
    "Cloud sandbox deploy commands and lifecycle events";
inline constexpr std::string_view kMsgIdHeader = "Nats-Msg-Id";

struct PublisherOptions {
  // Wait for each JetStream API answer and each publish acknowledgement.
  std::chrono::milliseconds request_timeout{5000};
  // Where the client's blocking calls run; null: a small pool of the publisher's own.
  std::shared_ptr<boost::asio::thread_pool> blocking_pool = nullptr;
};

class UsagePublisher {
 public:
  // Reads USAGE_NATS_URL (an empty value disables events), else NATS_URL, and connects.
  static boost::asio::awaitable<std::optional<UsagePublisher>> from_env(PublisherOptions options = {});
  // Connects once, checks JetStream and ensures the stream; every failure is logged and
  // gives no publisher. Events are later published on the executor this runs on.
  static boost::asio::awaitable<std::optional<UsagePublisher>> connect(std::string url,
                                                                       PublisherOptions options = {});

  static std::expected<Userinfo, std::string> extract_userinfo(std::string_view url) {
    return usage_events::extract_userinfo(url);
  }

  // Fire and forget: each event is published on a task of its own; nothing is returned.
  static void publish_started(const std::optional<UsagePublisher>& publisher, std::string sandbox_id,
                              const SandboxUsageRecord& record);
  static void publish_stopped(const std::optional<UsagePublisher>& publisher, std::string sandbox_id,
                              const SandboxUsageRecord& record, std::string reason);

  struct Context;

 private:
  explicit UsagePublisher(std::shared_ptr<Context> context) : context_(std::move(context)) {}
  std::shared_ptr<Context> context_;
};

}  // namespace kel_ctrl::usage_events
