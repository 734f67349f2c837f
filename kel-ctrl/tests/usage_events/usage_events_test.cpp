#include <cstdlib>
#include <functional>
#include <regex>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logging.hpp"
#include "support/run_awaitable.hpp"
#include "support/scoped_env.hpp"
#include "usage_events/envelope.hpp"
#include "usage_events/nats_url.hpp"
#include "usage_events/publisher.hpp"

namespace ue = kel_ctrl::usage_events;
using kel_ctrl::test::ScopedEnv;
using nlohmann::ordered_json;
using namespace std::chrono;

namespace {

const std::vector<std::string> kEnvelopeKeys = {
    "message_id", "event_type", "payload_version", "occurred_at", "correlation_id",
    "causation_id", "idempotency_key", "producer", "account_id", "job_id", "sandbox_id",
    "user_id", "trace_id", "span_id", "traceparent", "tracestate", "payload"};
const std::vector<std::string> kStartedKeys = {"sandbox_id", "account_id", "user_id", "size_class",
                                               "vcpus", "memory_bytes", "started_at"};
const std::vector<std::string> kStoppedKeys = {"sandbox_id", "account_id", "user_id", "stopped_at",
                                               "reason"};
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

std::vector<std::string> keys(const ordered_json& j) {
  std::vector<std::string> out;
  for (const auto& item : j.items()) out.push_back(item.key());
  return out;
}

// 2025-01-02T03:04:05.120Z
ue::TimePoint fixed_now() {
  return ue::TimePoint(seconds(1735787045) + milliseconds(120));
}
ue::TimePoint before_epoch() { return ue::TimePoint(-seconds(2)); }

template <class Envelope>
ordered_json parsed(const Envelope& e) {
  auto text = ue::serialize(e);
  EXPECT_TRUE(text.has_value());
  EXPECT_EQ(text->find_first_of(" \n"), std::string::npos) << "compact";
  return ordered_json::parse(*text);
}

// The envelope fields every usage event fixes, checked against one event.
void expect_fixed_envelope(const ordered_json& j, std::string_view subject) {
  EXPECT_EQ(keys(j), kEnvelopeKeys);
  EXPECT_EQ(j["event_type"], subject);
  EXPECT_TRUE(j["payload_version"].is_number_unsigned());
  EXPECT_EQ(j["payload_version"], 1);
  EXPECT_EQ(j["producer"], "kel-ctrl");
  for (auto key : {"causation_id", "job_id", "trace_id", "span_id", "traceparent", "tracestate"}) {
    EXPECT_TRUE(j[key].is_null()) << key;
  }
  EXPECT_TRUE(std::regex_match(j["message_id"].get<std::string>(), kUuidV4));
  EXPECT_TRUE(std::regex_match(j["correlation_id"].get<std::string>(), kUuidV4));
  EXPECT_NE(j["message_id"], j["correlation_id"]);
  EXPECT_EQ(j["account_id"], j["payload"]["account_id"]);
  EXPECT_EQ(j["user_id"], j["payload"]["user_id"]);
  EXPECT_EQ(j["sandbox_id"], j["payload"]["sandbox_id"]);
}


}  // namespace

TEST(UsageEnvelope, StartedEventsCarryRecordOrNullsAndCustom) {
  struct Case {
    ue::SandboxUsageRecord record;
    ordered_json payload;
  };
  const Case cases[] = {
      {{"acct-1", "user-1", "small", 2, 2ull << 30},
       ordered_json::parse(R"({"sandbox_id":"sb-1","account_id":"acct-1","user_id":"user-1",
         "size_class":"small","vcpus":2,"memory_bytes":2147483648,
         "started_at":"2025-01-02T03:04:05.120+00:00"})")},
      {{},
       ordered_json::parse(R"({"sandbox_id":"sb-1","account_id":null,"user_id":null,
         "size_class":"custom","vcpus":0,"memory_bytes":0,
         "started_at":"2025-01-02T03:04:05.120+00:00"})")},
  };
  for (const auto& c : cases) {
    auto j = parsed(ue::build_started_event("sb-1", c.record, fixed_now));
    expect_fixed_envelope(j, "sandbox.usage.started");
    EXPECT_EQ(j["occurred_at"], "2025-01-02T03:04:05.120+00:00");
    EXPECT_EQ(j["idempotency_key"], "sandbox:usage:started:sb-1:1735787045");
    EXPECT_EQ(keys(j["payload"]), kStartedKeys);
    EXPECT_EQ(j["payload"], c.payload);
    EXPECT_EQ(ordered_json::parse(*ue::serialize(ue::build_started_event("sb-1", c.record, fixed_now).payload)),
              c.payload);
  }
}

TEST(UsageEnvelope, StoppedEventsAndTheirIdempotencyKeys) {
  struct Case {
    std::string sandbox_id;
    ue::Clock now;
    std::string key;
    std::string stopped_at;
  };
  const Case cases[] = {
      {"sb-1", fixed_now, "sandbox:usage:stopped:sb-1:1735787045", "2025-01-02T03:04:05.120+00:00"},
      {"sb-1", before_epoch, "sandbox:usage:stopped:sb-1:0", "1969-12-31T23:59:58+00:00"},
      {"team:sb:7", fixed_now, "sandbox:usage:stopped:team:sb:7:1735787045", "2025-01-02T03:04:05.120+00:00"},
  };
  for (const auto& c : cases) {
    auto j = parsed(ue::build_stopped_event(c.sandbox_id, {"acct", std::nullopt, "large", 4, 1}, "expired", c.now));
    expect_fixed_envelope(j, "sandbox.usage.stopped");
    EXPECT_EQ(j["idempotency_key"], c.key);
    EXPECT_EQ(keys(j["payload"]), kStoppedKeys);
    EXPECT_EQ(j["payload"]["stopped_at"], c.stopped_at);
    EXPECT_EQ(j["payload"]["reason"], "expired");
    EXPECT_EQ(j["account_id"], "acct");
    EXPECT_TRUE(j["user_id"].is_null());
  }
}

TEST(UsageEnvelope, SameSecondSameKeyFreshIds) {
  auto a = ue::build_started_event("sb-1", {}, fixed_now);
  auto b = ue::build_started_event("sb-1", {}, fixed_now);
  EXPECT_EQ(a.idempotency_key, b.idempotency_key);
  EXPECT_NE(a.message_id, b.message_id);
  EXPECT_NE(a.correlation_id, b.correlation_id);
}

TEST(UsageEnvelope, TextThatIsNotUtf8DoesNotSerialize) {
  auto e = ue::build_stopped_event("sb-\xff", {}, "stop");
  EXPECT_FALSE(ue::serialize(e).has_value());
}

TEST(UsageEnvelope, TimeFormatAndUnixSeconds) {
  struct Case {
    ue::TimePoint t;
    std::string text;
    std::uint64_t secs;
  };
  const auto base = ue::TimePoint(seconds(1735787045));
  const Case cases[] = {
      {base, "2025-01-02T03:04:05+00:00", 1735787045},
      {base + milliseconds(120), "2025-01-02T03:04:05.120+00:00", 1735787045},
      {base + microseconds(123456), "2025-01-02T03:04:05.123456+00:00", 1735787045},
      {base + microseconds(1000), "2025-01-02T03:04:05.001+00:00", 1735787045},
      {base + nanoseconds(123456789), "2025-01-02T03:04:05.123456789+00:00", 1735787045},
      {base + nanoseconds(1), "2025-01-02T03:04:05.000000001+00:00", 1735787045},
      {ue::TimePoint(seconds(0)), "1970-01-01T00:00:00+00:00", 0},
      {ue::TimePoint(-milliseconds(500)), "1969-12-31T23:59:59.500+00:00", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ue::format_event_time(c.t), c.text);
    EXPECT_EQ(ue::unix_secs_at(c.t), c.secs) << c.text;
  }
}

TEST(NatsUrl, ExtractUserinfo) {
  struct Case {
    std::string in;
    std::string url;
    std::optional<std::string> user, password;
  };
  const Case cases[] = {
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222", {}, {}},
      {"nats://alice:s3cret@127.0.0.1:4222", "nats://127.0.0.1:4222", "alice", "s3cret"},
      {"nats://al%20ice:p%40ss@host:4222/", "nats://host:4222/", "al ice", "p@ss"},
      {"nats://alice:%FF%FE@host", "nats://host", "alice", "%FF%FE"},
      {"nats://tok3n@host:4222", "nats://host:4222", "tok3n", {}},
      {"nats://:secret@host", "nats://host", {}, "secret"},
      {"nats://alice:@host", "nats://host", "alice", {}},
      {"localhost:4222", "localhost:4222", {}, {}},
  };
  for (const auto& c : cases) {
    auto got = ue::UsagePublisher::extract_userinfo(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(got->url, c.url) << c.in;
    EXPECT_EQ(got->user, c.user) << c.in;
    EXPECT_EQ(got->password, c.password) << c.in;
  }
  for (std::string bad : {"1abc", "127.0.0.1:4222", "", "//host:4222"}) {
    auto got = ue::extract_userinfo(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error(), "relative URL without a base") << bad;
  }
  auto spaced = ue::extract_userinfo("nats://host:4222 x");
  ASSERT_FALSE(spaced.has_value());
  EXPECT_FALSE(spaced.error().empty());
}

TEST(NatsUrl, AuthenticationChoice) {
  using K = ue::NatsAuth::Kind;
  struct Case {
    ue::Userinfo info;
    std::optional<std::string> token;
    ue::NatsAuth want;
  };
  const Case cases[] = {
      {{"u", "alice", "pw"}, "tok", {K::Token, "tok", {}, {}}},
      {{"u", "alice", "pw"}, "", {K::UserPassword, {}, "alice", "pw"}},
      {{"u", "alice", "pw"}, std::nullopt, {K::UserPassword, {}, "alice", "pw"}},
      {{"u", "alice", {}}, std::nullopt, {K::Token, "alice", {}, {}}},
      {{"u", {}, "pw"}, std::nullopt, {}},
      {{"u", {}, {}}, std::nullopt, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ue::choose_auth(c.info, c.token), c.want);
}

TEST(NatsUrl, LoggedFormsHoldNoCredentials) {
  struct Case {
    std::string in, out;
  };
  const Case unparsed[] = {
      {"1nats://alice:pw@host:4222", R"("1nats://host:4222")"},
      {"1nats://a@b:pw@host", R"("1nats://host")"},
      {"1a:pw@host", R"("host")"},
      {"1host?token=t", R"("1host")"},
      {"1 \"q\"\\\n\t\x01", R"("1 \"q\"\\\n\t\u{1}")"},
  };
  for (const auto& c : unparsed) EXPECT_EQ(ue::loggable_unparsed_url(c.in), c.out);
  EXPECT_EQ(ue::loggable_url("nats://host:4222?token=t"), "nats://host:4222");
  EXPECT_EQ(ue::loggable_url("nats://host:4222"), "nats://host:4222");
}

TEST(UsagePublisherEnv, NoUsableUrlGivesNoPublisher) {
  struct Case {
    const char* usage_url;
    const char* nats_url;
    std::string warning;
    std::string absent;  // must not be logged
  };
  const std::string disabled =
      "Usage publisher disabled: neither USAGE_NATS_URL nor NATS_URL is set. Sandbox lifecycle "
      "events will NOT be recorded for billing/uptime accounting.";
  const Case cases[] = {
      {nullptr, nullptr, disabled, ""},
      {"", "nats://127.0.0.1:1", disabled, ""},
      {nullptr, "", disabled, ""},
      // NATS_URL is used when USAGE_NATS_URL is unset; its credentials stay out of the log.
      {nullptr, "1nats://bob:hunter2@host", "Usage publisher: could not parse NATS URL \"1nats://host\": relative URL without a base — usage tracking will be dropped.", "hunter2"},
      {"1abc", "nats://127.0.0.1:1", "Usage publisher: could not parse NATS URL \"1abc\": ", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv usage("USAGE_NATS_URL", c.usage_url);
    ScopedEnv nats("NATS_URL", c.nats_url);
    kel_ctrl::logging::LogCapture logs;
    boost::asio::io_context io;
    auto publisher = kel_ctrl::test::run_awaitable(io, ue::UsagePublisher::from_env());
    EXPECT_FALSE(publisher.has_value());
    EXPECT_EQ(logs.count(spdlog::level::warn), 1u) << logs.text();
    EXPECT_EQ(logs.count(spdlog::level::warn, c.warning), 1u) << logs.text();
    if (!c.absent.empty()) {
      EXPECT_FALSE(logs.contains(c.absent)) << logs.text();
    }
  }
}

TEST(UsagePublisherEnv, DisabledPublisherDropsEventsWithOneWarning) {
  const std::string tail = " event. Set USAGE_NATS_URL and ensure NATS/JetStream is reachable.";
  struct Case {
    std::function<void()> publish;
    std::string warning;
  };
  const Case cases[] = {
      {[] { ue::UsagePublisher::publish_started(std::nullopt, "sb-9", {"acct", "user", "mini", 1, 1}); },
       "Usage publisher disabled — dropping sandbox.usage.started" + tail + " sandbox_id=sb-9"},
      {[] { ue::UsagePublisher::publish_stopped(std::nullopt, "sb-9", {}, "kill"); },
       "Usage publisher disabled — dropping sandbox.usage.stopped" + tail + " sandbox_id=sb-9 reason=kill"},
  };
  for (const auto& c : cases) {
    kel_ctrl::logging::LogCapture logs;
    c.publish();
    EXPECT_EQ(logs.count(spdlog::level::warn), 1u) << logs.text();
    EXPECT_EQ(logs.count(spdlog::level::warn, c.warning), 1u) << logs.text();
  }
}
