#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <set>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <nlohmann/json.hpp>

#include "logging.hpp"
#include "support/nats_server.hpp"
#include "support/run_awaitable.hpp"
#include "support/scoped_env.hpp"
#include "usage_events/publisher.hpp"

namespace ue = kel_ctrl::usage_events;
using kel_ctrl::test::ScopedEnv;
using kel_ctrl::test::NatsServer;
using nlohmann::ordered_json;

namespace {


// A plain cnats client of the test's own, to look at what the publisher left on the server.
class Peer {
 public:
  explicit Peer(const std::string& url) {
    EXPECT_EQ(natsConnection_ConnectTo(&nc_, url.c_str()), NATS_OK) << nats_GetLastError(nullptr);
    EXPECT_EQ(natsConnection_JetStream(&js_, nc_, nullptr), NATS_OK);
  }
  ~Peer() {
    natsSubscription_Destroy(sub_);
    jsCtx_Destroy(js_);
    natsConnection_Destroy(nc_);
  }

  jsCtx* js() { return js_; }
  natsConnection* connection() { return nc_; }

  struct Message {
    std::string subject;
    std::string msg_id;
    std::string body;
  };

  // Every message of the usage stream, read through a durable pull consumer and acknowledged.
  std::vector<Message> drain(std::size_t expected) {
    if (sub_ == nullptr) {
      jsSubOptions so;
      jsSubOptions_Init(&so);
      so.Stream = "TOVU_SANDBOX";
      jsErrCode code{};
      EXPECT_EQ(js_PullSubscribe(&sub_, js_, "sandbox.>", "usage-reader", nullptr, &so, &code), NATS_OK)
          << nats_GetLastError(nullptr);
    }
    std::vector<Message> out;
    while (out.size() < expected) {
      natsMsgList list{};
      jsErrCode code{};
      if (natsSubscription_Fetch(&list, sub_, static_cast<int>(expected - out.size()), 5000, &code) != NATS_OK) break;
      for (int i = 0; i < list.Count; ++i) {
        natsMsg* m = list.Msgs[i];
        const char* id = nullptr;
        natsMsgHeader_Get(m, "Nats-Msg-Id", &id);
        out.push_back({natsMsg_GetSubject(m), id ? id : "",
                       std::string(natsMsg_GetData(m), natsMsg_GetDataLength(m))});
        natsMsg_AckSync(m, nullptr, nullptr);
      }
      natsMsgList_Destroy(&list);
    }
    return out;
  }

 private:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
  natsSubscription* sub_ = nullptr;
};

std::vector<std::string> keys(const ordered_json& j) {
  std::vector<std::string> out;
  for (const auto& item : j.items()) out.push_back(item.key());
  return out;
}

std::optional<ue::UsagePublisher> connect(boost::asio::io_context& io, std::string url,
                                          ue::PublisherOptions options = {}) {
  return kel_ctrl::test::run_awaitable(io, ue::UsagePublisher::connect(std::move(url), std::move(options)));
}

std::string with_userinfo(const NatsServer& server, std::string_view userinfo) {
  return fmt::format("nats://{}@127.0.0.1:{}", userinfo, server.port());
}

const std::regex kTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

}  // namespace

TEST(UsagePublisherPeer, EventsLandInTheStreamKeyByKey) {
  auto server = NatsServer::start();
  ASSERT_TRUE(server);
  ScopedEnv usage("USAGE_NATS_URL", nullptr);
  ScopedEnv nats("NATS_URL", server->url().c_str());
  ScopedEnv token("USAGE_NATS_TOKEN", nullptr);
  kel_ctrl::logging::LogCapture logs;
  boost::asio::io_context io;

  auto publisher = kel_ctrl::test::run_awaitable(io, ue::UsagePublisher::from_env());
  ASSERT_TRUE(publisher) << logs.text();
  EXPECT_EQ(logs.count(spdlog::level::info,
                       "Usage publisher: ensured JetStream stream TOVU_SANDBOX (subjects=[sandbox.>])"), 1u);
  EXPECT_EQ(logs.count(spdlog::level::info, "Usage publisher connected to NATS JetStream at " + server->url()), 1u);
  EXPECT_EQ(logs.count(spdlog::level::warn), 0u) << logs.text();

  // What the cloud reads back: the payload of each event, times and ids checked by form.
  struct Event {
    std::string sandbox_id;
    ue::SandboxUsageRecord record;
    std::optional<std::string> reason;  // a stop when set
    ordered_json payload;
  };
  const Event events[] = {
      {"sb-full", {"acct-1", "user-1", "medium", 4, 8ull << 30}, std::nullopt,
       {{"sandbox_id", "sb-full"}, {"account_id", "acct-1"}, {"user_id", "user-1"}, {"size_class", "medium"},
        {"vcpus", 4}, {"memory_bytes", 8ull << 30}, {"started_at", ""}}},
      {"sb-bare", {}, std::nullopt,
       {{"sandbox_id", "sb-bare"}, {"account_id", nullptr}, {"user_id", nullptr}, {"size_class", "custom"},
        {"vcpus", 0}, {"memory_bytes", 0}, {"started_at", ""}}},
      {"sb-full", {"acct-1", "user-1", "medium", 4, 8ull << 30}, "restart",
       {{"sandbox_id", "sb-full"}, {"account_id", "acct-1"}, {"user_id", "user-1"}, {"stopped_at", ""},
        {"reason", "restart"}}},
      // A stop for a sandbox whose record is gone still goes out, with null ids.
      {"sb-gone", {}, "delete",
       {{"sandbox_id", "sb-gone"}, {"account_id", nullptr}, {"user_id", nullptr}, {"stopped_at", ""},
        {"reason", "delete"}}},
      // Two alike events in a row are two messages: their message ids differ.
      {"sb-twice", {}, "stop",
       {{"sandbox_id", "sb-twice"}, {"account_id", nullptr}, {"user_id", nullptr}, {"stopped_at", ""},
        {"reason", "stop"}}},
      {"sb-twice", {}, "stop",
       {{"sandbox_id", "sb-twice"}, {"account_id", nullptr}, {"user_id", nullptr}, {"stopped_at", ""},
        {"reason", "stop"}}},
  };
  for (const auto& e : events) {
    if (e.reason) {
      ue::UsagePublisher::publish_stopped(publisher, e.sandbox_id, e.record, *e.reason);
    } else {
      ue::UsagePublisher::publish_started(publisher, e.sandbox_id, e.record);
    }
  }
  const std::size_t n = std::size(events);
  ASSERT_TRUE(kel_ctrl::test::run_until(io, [&] {
    return logs.count(spdlog::level::info, "Usage publisher: published ") == n;
  })) << logs.text();

  Peer peer(server->url());
  auto got = peer.drain(n);
  ASSERT_EQ(got.size(), n);
  std::multimap<std::pair<std::string, std::string>, ordered_json> by_event;  // (subject, sandbox id)
  std::set<std::string> ids;
  for (const auto& m : got) {
    auto j = ordered_json::parse(m.body);
    EXPECT_EQ(keys(j), (std::vector<std::string>{
                           "message_id", "event_type", "payload_version", "occurred_at", "correlation_id",
                           "causation_id", "idempotency_key", "producer", "account_id", "job_id",
                           "sandbox_id", "user_id", "trace_id", "span_id", "traceparent", "tracestate",
                           "payload"}));
    EXPECT_EQ(m.msg_id, j["message_id"]);
    EXPECT_EQ(m.subject, j["event_type"]);
    EXPECT_TRUE(std::regex_match(m.msg_id, kUuid)) << m.msg_id;
    EXPECT_TRUE(logs.contains(fmt::format("Usage publisher: published {} (message_id={})", m.subject, m.msg_id)));
    by_event.emplace(std::pair{m.subject, j["sandbox_id"].get<std::string>()}, j);
    ids.insert(m.msg_id);
  }
  EXPECT_EQ(ids.size(), n);
  for (const auto& e : events) {
    auto subject = e.reason ? "sandbox.usage.stopped" : "sandbox.usage.started";
    SCOPED_TRACE(fmt::format("{} {}", subject, e.sandbox_id));
    auto it = by_event.find({subject, e.sandbox_id});
    ASSERT_NE(it, by_event.end());
    auto j = it->second;
    by_event.erase(it);
    EXPECT_TRUE(std::regex_match(j["occurred_at"].get<std::string>(), kTime)) << j["occurred_at"];
    EXPECT_TRUE(std::regex_match(j["correlation_id"].get<std::string>(), kUuid));
    auto kind = e.reason ? "stopped" : "started";
    EXPECT_TRUE(j["idempotency_key"].get<std::string>().starts_with(
        fmt::format("sandbox:usage:{}:{}:", kind, e.sandbox_id)));
    auto time_key = e.reason ? "stopped_at" : "started_at";
    auto payload = j["payload"];
    EXPECT_TRUE(std::regex_match(payload[time_key].get<std::string>(), kTime));
    payload[time_key] = "";
    EXPECT_EQ(payload, e.payload);
    EXPECT_EQ(keys(payload), keys(e.payload));
    EXPECT_EQ(j["account_id"], e.payload["account_id"]);
    EXPECT_EQ(j["user_id"], e.payload["user_id"]);
    EXPECT_EQ(j["payload_version"], 1);
    EXPECT_EQ(j["producer"], "kel-ctrl");
  }
}

TEST(UsagePublisherPeer, StreamHasTheUsageConfiguration) {
  auto server = NatsServer::start();
  ASSERT_TRUE(server);
  ScopedEnv token("USAGE_NATS_TOKEN", nullptr);
  boost::asio::io_context io;
  ASSERT_TRUE(connect(io, server->url()));

  Peer peer(server->url());
  jsStreamInfo* si = nullptr;
  ASSERT_EQ(js_GetStreamInfo(&si, peer.js(), "TOVU_SANDBOX", nullptr, nullptr), NATS_OK);
  std::unique_ptr<jsStreamInfo, decltype(&jsStreamInfo_Destroy)> info(si, jsStreamInfo_Destroy);
  const jsStreamConfig& c = *si->Config;
  EXPECT_STREQ(c.Name, "TOVU_SANDBOX");
  EXPECT_STREQ(c.Description, "Cloud sandbox deploy commands and lifecycle events");
  ASSERT_EQ(c.SubjectsLen, 1);
  EXPECT_STREQ(c.Subjects[0], "sandbox.>");
  EXPECT_EQ(c.Retention, js_WorkQueuePolicy);
  EXPECT_EQ(c.Storage, js_FileStorage);
  EXPECT_EQ(c.Discard, js_DiscardOld);
  // Limits left to the server come back as its defaults: unlimited, one replica, 2 min.
  EXPECT_EQ(c.MaxMsgs, -1);
  EXPECT_EQ(c.MaxBytes, -1);
  EXPECT_EQ(c.MaxMsgsPerSubject, -1);
  EXPECT_EQ(c.MaxConsumers, -1);
  EXPECT_EQ(c.MaxAge, 0);
  EXPECT_EQ(c.Replicas, 1);
  EXPECT_EQ(c.Duplicates, 120'000'000'000);
  EXPECT_EQ(c.Mirror, nullptr);
  EXPECT_EQ(c.SourcesLen, 0);
  EXPECT_EQ(c.RePublish, nullptr);
  for (bool flag : {c.NoAck, c.Sealed, c.DenyDelete, c.DenyPurge, c.AllowRollup, c.AllowDirect,
                    c.MirrorDirect, c.DiscardNewPerSubject}) {
    EXPECT_FALSE(flag);
  }
}

TEST(UsagePublisherPeer, NoPublisherWithoutJetStreamOrServer) {
  auto plain = NatsServer::start({.jetstream = false});
  ASSERT_TRUE(plain);
  const std::string down = fmt::format("nats://127.0.0.1:{}", NatsServer::free_loopback_port());
  struct Case {
    std::string url;
    std::string warning;
  };
  const Case cases[] = {
      {plain->url(), fmt::format("Usage publisher: connected to NATS at {} but JetStream is not available (",
                                 plain->url())},
      {down, fmt::format("Usage publisher: failed to connect to NATS at {}: ", down)},
  };
  ScopedEnv token("USAGE_NATS_TOKEN", nullptr);
  for (const auto& c : cases) {
    kel_ctrl::logging::LogCapture logs;
    boost::asio::io_context io;
    EXPECT_FALSE(connect(io, c.url)) << c.url;
    EXPECT_EQ(logs.count(spdlog::level::warn), 1u) << logs.text();
    EXPECT_EQ(logs.count(spdlog::level::warn, c.warning), 1u) << logs.text();
  }
}

TEST(UsagePublisherPeer, CredentialsFromTokenOrUrlAndNeverLogged) {
  auto token_server = NatsServer::start({.token = "tok-8f2a"});
  auto user_server = NatsServer::start({.user_password = std::pair<std::string, std::string>{"alice", "p@ss:w0rd"}});
  ASSERT_TRUE(token_server && user_server);
  struct Case {
    const NatsServer& server;
    std::string url;
    const char* env_token;
    bool connects;
    std::vector<std::string> secrets;  // none of these may reach the log
  };
  const Case cases[] = {
      {*token_server, token_server->url(), "tok-8f2a", true, {"tok-8f2a"}},
      // The token wins over what the URL holds.
      {*token_server, with_userinfo(*token_server, "bob:hunter2"), "tok-8f2a", true, {"tok-8f2a", "bob", "hunter2"}},
      // A user name alone is sent as the token.
      {*token_server, with_userinfo(*token_server, "tok-8f2a"), nullptr, true, {"tok-8f2a"}},
      {*token_server, token_server->url(), "wrong-token-77", false, {"wrong-token-77"}},
      // An empty token counts as none.
      {*token_server, with_userinfo(*token_server, "tok-8f2a"), "", true, {"tok-8f2a"}},
      {*user_server, with_userinfo(*user_server, "alice:p%40ss%3Aw0rd"), nullptr, true, {"alice", "p%40ss", "p@ss"}},
      {*user_server, with_userinfo(*user_server, "alice:nope-55"), nullptr, false, {"alice", "nope-55"}},
      // A password without a user name sends nothing.
      {*user_server, with_userinfo(*user_server, ":p%40ss%3Aw0rd"), nullptr, false, {"p%40ss", "p@ss"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ScopedEnv token("USAGE_NATS_TOKEN", c.env_token);
    kel_ctrl::logging::LogCapture logs;
    boost::asio::io_context io;
    auto publisher = connect(io, c.url);
    EXPECT_EQ(publisher.has_value(), c.connects) << logs.text();
    if (c.connects) {
      EXPECT_TRUE(logs.contains("Usage publisher connected to NATS JetStream at " + c.server.url())) << logs.text();
    } else {
      EXPECT_EQ(logs.count(spdlog::level::warn,
                           fmt::format("Usage publisher: failed to connect to NATS at {}: ", c.server.url())),
                1u)
          << logs.text();
    }
    for (const auto& secret : c.secrets) EXPECT_FALSE(logs.contains(secret)) << secret << "\n" << logs.text();
  }
}

TEST(UsagePublisherPeer, ExistingStreamIsUpdatedOrStillUsed) {
  struct Case {
    const char* name;
    jsStorageType storage;
    std::string log;  // the outcome of the create-or-update
    const char* description_after;
  };
  const Case cases[] = {
      // Another description is replaced by ours.
      {"changeable", js_FileStorage,
       "Usage publisher: ensured JetStream stream TOVU_SANDBOX (subjects=[sandbox.>])",
       "Cloud sandbox deploy commands and lifecycle events"},
      // The server will not move a stream to file storage: it stays as it is, and in use.
      {"refused", js_MemoryStorage,
       "Usage publisher: failed to ensure stream TOVU_SANDBOX: stream configuration update can not "
       "change storage type. Subsequent publishes will fail with 'no stream matches subject' until "
       "the stream exists.",
       "made elsewhere"},
  };
  ScopedEnv token("USAGE_NATS_TOKEN", nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = NatsServer::start();
    ASSERT_TRUE(server);
    Peer peer(server->url());
    const char* subjects[] = {"sandbox.>"};
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = "TOVU_SANDBOX";
    cfg.Description = "made elsewhere";
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    cfg.Retention = js_WorkQueuePolicy;
    cfg.Storage = c.storage;
    ASSERT_EQ(js_AddStream(nullptr, peer.js(), &cfg, nullptr, nullptr), NATS_OK);

    kel_ctrl::logging::LogCapture logs;
    boost::asio::io_context io;
    auto publisher = connect(io, server->url());
    ASSERT_TRUE(publisher);
    EXPECT_EQ(logs.count(c.storage == js_FileStorage ? spdlog::level::info : spdlog::level::warn, c.log), 1u)
        << logs.text();
    jsStreamInfo* si = nullptr;
    ASSERT_EQ(js_GetStreamInfo(&si, peer.js(), "TOVU_SANDBOX", nullptr, nullptr), NATS_OK);
    EXPECT_STREQ(si->Config->Description, c.description_after);
    jsStreamInfo_Destroy(si);

    ue::UsagePublisher::publish_started(publisher, "sb-1", {});
    ASSERT_TRUE(kel_ctrl::test::run_until(io, [&] { return logs.contains("Usage publisher: published "); }))
        << logs.text();
    auto got = peer.drain(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].subject, "sandbox.usage.started");
  }
}

TEST(UsagePublisherPeer, DeliveryFailuresAreOnlyLogged) {
  auto server = NatsServer::start();
  ASSERT_TRUE(server);
  ScopedEnv token("USAGE_NATS_TOKEN", nullptr);
  boost::asio::io_context io;
  auto publisher = connect(io, server->url(), {.request_timeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(publisher);
  Peer peer(server->url());
  ASSERT_EQ(js_DeleteStream(peer.js(), "TOVU_SANDBOX", nullptr, nullptr), NATS_OK);

  const std::string ack_error =
      "Usage publisher: ack error for sandbox\\.usage\\.stopped \\(message_id=[0-9a-f-]{36}\\): .+\\. "
      "Likely causes: no JetStream stream matches subject, or ack timeout\\. Ensure cloud service has "
      "created the TOVU_SANDBOX stream\\.";
  struct Case {
    const char* name;
    bool listener;  // a plain subscriber that never answers
    std::string sandbox_id;
    std::string warning;
  };
  const Case cases[] = {
      {"no stream: nobody answers", false, "sb-1", ack_error},
      {"listener without stream: the answer never comes", true, "sb-1", ack_error},
      // Larger than the server takes in one message: it never leaves.
      {"oversized", false, std::string(2 << 20, 'x'),
       "Usage publisher: publish error for sandbox\\.usage\\.stopped \\(message_id=[0-9a-f-]{36}\\): .+\\. "
       "Likely causes: NATS unreachable, JetStream not enabled, or no stream configured for subject "
       "sandbox\\.usage\\.stopped\\."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    natsSubscription* sub = nullptr;
    if (c.listener) {
      ASSERT_EQ(natsConnection_SubscribeSync(&sub, peer.connection(), "sandbox.>"), NATS_OK);
    }
    natsConnection_Flush(peer.connection());
    kel_ctrl::logging::LogCapture logs;
    ue::UsagePublisher::publish_stopped(publisher, c.sandbox_id, {}, "stop");
    EXPECT_TRUE(kel_ctrl::test::run_until(io, [&] { return logs.count(spdlog::level::warn) == 1; }))
        << logs.text();
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0].text, std::regex(c.warning))) << lines[0].text.substr(0, 300);
    natsSubscription_Destroy(sub);
  }
}
