#pragma once
// What the command queue's peer tests share: a real nats-server on loopback, the link the
// dispatcher and worker use, a worker run on the test's io_context, and a plain client.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <nlohmann/json.hpp>

#include "command_queue/dispatcher.hpp"
#include "command_queue/worker.hpp"
#include "support/nats_server.hpp"
#include "support/run_awaitable.hpp"

namespace kel_ctrl::test {

// A plain client of the test's own: publishes raw commands, listens to events and replies,
// and asks the server for stream and consumer information.
class Peer {
 public:
  explicit Peer(const std::string& url) {
    EXPECT_EQ(natsConnection_ConnectTo(&nc_, url.c_str()), NATS_OK) << nats_GetLastError(nullptr);
    EXPECT_EQ(natsConnection_JetStream(&js_, nc_, nullptr), NATS_OK);
  }
  ~Peer() {
    for (auto* s : subs_) natsSubscription_Destroy(s);
    jsCtx_Destroy(js_);
    natsConnection_Destroy(nc_);
  }

  jsCtx* js() { return js_; }

  nlohmann::json request(const std::string& subject) {
    natsMsg* reply = nullptr;
    EXPECT_EQ(natsConnection_RequestString(&reply, nc_, subject.c_str(), "", 5000), NATS_OK);
    if (reply == nullptr) return {};
    auto out = nlohmann::json::parse(std::string(natsMsg_GetData(reply), natsMsg_GetDataLength(reply)));
    natsMsg_Destroy(reply);
    return out;
  }

  natsSubscription* subscribe(const std::string& subject) {
    natsSubscription* sub = nullptr;
    EXPECT_EQ(natsConnection_SubscribeSync(&sub, nc_, subject.c_str()), NATS_OK);
    natsConnection_Flush(nc_);
    subs_.push_back(sub);
    return sub;
  }

  // The next message's subject and body; empty when none comes within `wait_ms`.
  static std::pair<std::string, std::string> next(natsSubscription* sub, int wait_ms = 10000) {
    natsMsg* m = nullptr;
    if (natsSubscription_NextMsg(&m, sub, wait_ms) != NATS_OK) return {};
    std::pair<std::string, std::string> out{natsMsg_GetSubject(m), std::string(natsMsg_GetData(m), natsMsg_GetDataLength(m))};
    natsMsg_Destroy(m);
    return out;
  }

  // A command as the dispatcher sends it, with the caller's own inbox and message id.
  void publish(const std::string& subject, const std::string& body, const std::string& reply_to,
               const std::string& msg_id) {
    natsMsg* msg = nullptr;
    ASSERT_EQ(natsMsg_Create(&msg, subject.c_str(), nullptr, body.data(), static_cast<int>(body.size())), NATS_OK);
    if (!reply_to.empty()) natsMsgHeader_Set(msg, "Nats-Reply-To", reply_to.c_str());
    natsMsgHeader_Set(msg, "Nats-Msg-Id", msg_id.c_str());
    jsPubAck* ack = nullptr;
    EXPECT_EQ(js_PublishMsg(&ack, js_, msg, nullptr, nullptr), NATS_OK) << nats_GetLastError(nullptr);
    jsPubAck_Destroy(ack);
    natsMsg_Destroy(msg);
  }

 private:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
  std::vector<natsSubscription*> subs_;
};

// Short pulls so a stopped worker ends quickly; the heartbeat stays below half the expiry.
inline const command_queue::WorkerTiming kFastWorker{.batch = 200,
                                                     .fetch_expiry = std::chrono::milliseconds(1000),
                                                     .heartbeat = std::chrono::milliseconds(400),
                                                     .retry_pause = std::chrono::milliseconds(200)};

// The server, the link and the peer client; the worker and dispatchers run on `executor`,
// which the test sets before a worker is made.
class QueueFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    server = NatsServer::start();
    ASSERT_TRUE(server);
    auto linked = run_awaitable(io, command_queue::NatsLink::connect(server->url()));
    ASSERT_TRUE(linked) << linked.error();
    link = *linked;
    peer = std::make_unique<Peer>(server->url());
  }

  void TearDown() override { stop_worker(); }

  command_queue::CommandWorker make_worker(std::string backend_id = "b1") {
    return command_queue::CommandWorker(link, executor, std::move(backend_id), kFastWorker);
  }

  void start_worker() {
    worker.emplace(make_worker());
    auto ready = run_awaitable(io, worker->ensure_stream_and_consumer());
    ASSERT_TRUE(ready) << ready.error();
    loop_done = false;
    boost::asio::co_spawn(io, command_queue::CommandWorker::run_loop(*worker),
                          [this](std::exception_ptr) { loop_done = true; });
  }

  void stop_worker() {
    if (!worker) return;
    worker->stop();
    EXPECT_TRUE(run_until(io, [this] { return loop_done; }));
    worker.reset();
  }

  command_queue::CommandDispatcher queued(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    return command_queue::CommandDispatcher::queued(
        executor, std::make_shared<command_queue::QueuedState>(command_queue::QueuedState{link, "b1", timeout}));
  }

  // Runs the io_context (and so the worker) until the peer's subscription has a message.
  std::pair<std::string, std::string> next(natsSubscription* sub) {
    std::pair<std::string, std::string> got;
    run_until(io, [&] {
      got = Peer::next(sub, 1);
      return !got.first.empty();
    });
    return got;
  }

  // One command body stored twice on b1's create subject (a fresh message id each time, so
  // JetStream keeps both); the reply to each delivery.
  std::vector<std::string> publish_twice(const std::string& body) {
    std::vector<std::string> replies;
    for (int i = 0; i < 2; ++i) {
      const std::string inbox = "_INBOX.twice." + std::to_string(i);
      auto sub = peer->subscribe(inbox);
      peer->publish("kel.cmd.b1.create", body, inbox, command_queue::new_uuid_v4());
      replies.push_back(next(sub).second);
    }
    return replies;
  }

  std::unique_ptr<NatsServer> server;
  boost::asio::io_context io;
  std::shared_ptr<command_queue::NatsLink> link;
  std::unique_ptr<Peer> peer;
  std::shared_ptr<command_queue::CommandExecutor> executor;
  std::optional<command_queue::CommandWorker> worker;
  bool loop_done = true;
};

}  // namespace kel_ctrl::test
