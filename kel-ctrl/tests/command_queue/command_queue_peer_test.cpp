/*
 * Drives the command queue through a NATS server with JetStream. Commands go out as envelopes on
 * kel.cmd.b1 subjects, either from a dispatcher or published raw by the peer; the worker runs them
 * on a FakeExecutor, answers on the reply inbox and announces the outcome on kel.evt.b1. The
 * worker and the dispatcher share one io_context, so the worker advances only while a test is
 * running it. Tests subscribe before they publish, since a plain NATS subscription does not see
 * earlier messages. The cases cover setup, caching, refusals, timeouts, a server restart and the
 * passage of errors.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <nlohmann/json.hpp>

#include "codec/writer.hpp"
#include "command_queue/dispatcher.hpp"
#include "command_queue/fake_executor.hpp"
#include "command_queue/queue_fixture.hpp"
#include "command_queue/worker.hpp"
#include "logging.hpp"
#include "support/nats_server.hpp"
#include "support/run_awaitable.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::command_queue {
namespace {

using nlohmann::json;
using test::FakeExecutor;
using test::NatsServer;
using test::Peer;

// Puts a recording executor behind the queue while the base fixture supplies the server, the peer
// and the worker. The data folder is declared before the fake because the fake is built from its
// path.
class CommandQueuePeer : public test::QueueFixture {
 protected:
  // The assignment runs after the members are initialised, so fake already points to an object,
  // and it precedes the test body, where workers and dispatchers are made.
  CommandQueuePeer() { executor = fake; }

  test::TempDir data;
  // Shared with the worker and dispatchers, so the test can inspect what they did through its own
  // pointer.
  std::shared_ptr<FakeExecutor> fake = std::make_shared<FakeExecutor>(data.path());
};

// Leaves cpus and memory unset, so the resources come from the Micro class. The one CPU checked
// later proves that this derivation happened on the worker's side.
models::CreateSandboxRequest create_request(std::string name) {
  models::CreateSandboxRequest r;
  r.name = std::move(name);
  r.size_class = models::SizeClass::Micro;
  return r;
}

TEST_F(CommandQueuePeer, StreamAndConsumerCarryTheirSettings) {
  logging::LogCapture logs;
  // A consumer that drifted to another filter is put back; one with the right filter is kept
  // whatever its other settings.
  jsConsumerConfig cc;
  // Fills in the library's defaults first; only the fields set afterwards differ from them.
  jsConsumerConfig_Init(&cc);
  cc.Durable = "kel-ctrl-worker-b1";
  cc.FilterSubject = "kel.cmd.elsewhere.>";
  cc.AckPolicy = js_AckExplicit;
  auto first = make_worker();
  ASSERT_TRUE(test::run_awaitable(io, first.ensure_stream_and_consumer()));
  EXPECT_EQ(logs.count(spdlog::level::info, "command worker: created consumer kel-ctrl-worker-b1"), 1u);
  // The peer plays the outside change: it moves the filter to a subject this worker does not
  // serve. The next setup call must notice and write the proper filter back.
  EXPECT_EQ(js_UpdateConsumer(nullptr, peer->js(), "TOVU_KEL_CMD", &cc, nullptr, nullptr), NATS_OK);
  ASSERT_TRUE(test::run_awaitable(io, first.ensure_stream_and_consumer()));
  EXPECT_EQ(logs.count(spdlog::level::info, "command worker: updated consumer kel-ctrl-worker-b1"), 1u);

  // The settings are read through the server's own API, so the checks see what was stored and not
  // what the worker believes it sent.
  auto stream = peer->request("$JS.API.STREAM.INFO.TOVU_KEL_CMD")["config"];
  EXPECT_EQ(stream["name"], "TOVU_KEL_CMD");
  EXPECT_EQ(stream["description"], "kel-ctrl command queue");
  EXPECT_EQ(stream["subjects"], json::array({"kel.cmd.>"}));
  EXPECT_EQ(stream["retention"], "workqueue");
  EXPECT_EQ(stream["storage"], "file");
  EXPECT_EQ(stream["discard"], "old");
  // In JetStream an age of 0 and a message count of -1 both mean no limit, so waiting commands are
  // not dropped for age or number.
  EXPECT_EQ(stream["max_age"], 0);
  EXPECT_EQ(stream["max_msgs"], -1);

  auto consumer = peer->request("$JS.API.CONSUMER.INFO.TOVU_KEL_CMD.kel-ctrl-worker-b1")["config"];
  EXPECT_EQ(consumer["durable_name"], "kel-ctrl-worker-b1");
  EXPECT_EQ(consumer["filter_subject"], "kel.cmd.b1.>");
  EXPECT_EQ(consumer["ack_policy"], "explicit");
  // The server reports durations in nanoseconds: 600'000'000'000 is 600 seconds, or ten minutes,
  // and 86'400'000'000'000 below is 24 hours.
  EXPECT_EQ(consumer["ack_wait"], 600'000'000'000LL);
  EXPECT_EQ(consumer["inactive_threshold"], 86'400'000'000'000LL);
  EXPECT_EQ(consumer["deliver_policy"], "all");
  EXPECT_EQ(consumer["replay_policy"], "instant");

  // Now the filter is right and only the acknowledgement wait differs, 5 seconds instead of 600.
  // The update sends the whole configuration, so the inactivity threshold is filled in again as
  // well.
  cc.FilterSubject = "kel.cmd.b1.>";
  cc.AckWait = 5'000'000'000LL;
  cc.InactiveThreshold = 86'400'000'000'000LL;
  EXPECT_EQ(js_UpdateConsumer(nullptr, peer->js(), "TOVU_KEL_CMD", &cc, nullptr, nullptr), NATS_OK);
  ASSERT_TRUE(test::run_awaitable(io, first.ensure_stream_and_consumer()));
  // Still the single update from before: the third setup call left the consumer alone, and the 5
  // seconds survive.
  EXPECT_EQ(logs.count(spdlog::level::info, "updated consumer"), 1u);
  EXPECT_EQ(peer->request("$JS.API.CONSUMER.INFO.TOVU_KEL_CMD.kel-ctrl-worker-b1")["config"]["ack_wait"],
            5'000'000'000LL);
}

TEST_F(CommandQueuePeer, RefusedStreamUpdateKeepsTheLoopRetrying) {
  // Retention cannot change on an existing stream, so every bootstrap fails.
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  // The configuration keeps only a pointer to this array, so it must live until the stream has
  // been added.
  const char* subjects[] = {"kel.cmd.>"};
  cfg.Name = "TOVU_KEL_CMD";
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  // The worker wants work-queue retention, so this existing stream conflicts with its setup.
  cfg.Retention = js_LimitsPolicy;
  ASSERT_EQ(js_AddStream(nullptr, peer->js(), &cfg, nullptr, nullptr), NATS_OK);
  logging::LogCapture logs;
  // The loop works on a reference to this object, so it is kept in the fixture, where it outlives
  // this function's locals. The completion handler sets loop_done once the loop has ended.
  worker.emplace(make_worker());
  loop_done = false;
  boost::asio::co_spawn(io, CommandWorker::run_loop(*worker), [this](std::exception_ptr) { loop_done = true; });
  const std::string line = "command worker: stream/consumer bootstrap failed, retrying in 5s: ";
  // A second error line can only come from another attempt, so the wait covers at least one retry
  // pause of 5 seconds.
  EXPECT_TRUE(test::run_until(io, [&] { return logs.count(spdlog::level::err, line) >= 2; }));
  EXPECT_EQ(logs.count(spdlog::level::info, "command worker: ready"), 0u);
}

TEST_F(CommandQueuePeer, CreateAndDeleteThroughTheQueue) {
  // Subscribing comes before the worker starts, so neither event can be missed.
  auto events = peer->subscribe("kel.evt.b1.>");
  start_worker();
  auto dispatcher = queued();
  EXPECT_TRUE(dispatcher.is_queue_mode());

  // Returns once the worker's reply has come back, so the fake's records can be read straight
  // away.
  auto created = test::run_awaitable(io, dispatcher.create({"acct", "user"}, create_request("web")));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->name, "web");
  EXPECT_EQ(created->status, models::SandboxStatus::Running);
  ASSERT_EQ(fake->creates.size(), 1u);
  EXPECT_EQ(fake->creates[0].cpus, 1u);
  // The account and user travel inside the envelope and must reach the usage start unchanged,
  // along with the size class.
  EXPECT_EQ(fake->started.at(0), (FakeExecutor::Started{created->id, {"acct", "user"}, models::SizeClass::Micro}));
  auto event = next(events);
  EXPECT_EQ(event.first, "kel.evt.b1.created");
  EXPECT_EQ(json::parse(event.second)["sandbox"]["id"], created->id);

  // The id created above is reused, which shows that the id in the reply is good enough to address
  // the sandbox in a later command.
  ASSERT_TRUE(test::run_awaitable(io, dispatcher.delete_sandbox(created->id)));
  EXPECT_EQ(fake->deletes, (std::vector<std::string>{created->id}));
  EXPECT_EQ(next(events).first, "kel.evt.b1.deleted");
}

TEST_F(CommandQueuePeer, DeletedConsumerIsRecreated) {
  logging::LogCapture logs;
  start_worker();
  // Waiting for readiness makes sure the consumer exists; deleting it earlier could fail, or the
  // worker might still be creating it for the first time.
  ASSERT_TRUE(test::run_until(io, [&] { return logs.contains("command worker: ready"); }));
  ASSERT_EQ(js_DeleteConsumer(peer->js(), "TOVU_KEL_CMD", "kel-ctrl-worker-b1", nullptr, nullptr), NATS_OK);
  // The command is kept in the stream while there is no consumer. The recreated consumer delivers
  // from the start of the stream, so the command is still found and answered.
  auto created = test::run_awaitable(io, queued().create({}, create_request("after")));
  ASSERT_TRUE(created) << created.error().message();
  // One creation at start-up and one after the deletion.
  EXPECT_EQ(logs.count(spdlog::level::info, "command worker: created consumer kel-ctrl-worker-b1"), 2u);
}

TEST_F(CommandQueuePeer, RepeatedCommandIsAnsweredFromTheCache) {
  auto events = peer->subscribe("kel.evt.b1.>");
  start_worker();
  auto envelope = build_envelope("b1", kCommandCreate, "web", {}, codec::to_json(create_request("web")));
  // The envelope is serialised once, so both deliveries carry the same command and the second one
  // can be recognised.
  const std::string body = *to_json_text(to_json(envelope));
  auto replies = publish_twice(body);
  ASSERT_FALSE(replies[0].empty());
  // The texts must match in full, sandbox id included; a second run could not be passed off as the
  // cached reply.
  EXPECT_EQ(replies[0], replies[1]);
  EXPECT_EQ(fake->creates.size(), 1u);
  EXPECT_EQ(next(events).first, "kel.evt.b1.created");
  // An empty subject means that nothing arrived during the wait, so answering from the cache
  // announces no second event.
  EXPECT_TRUE(Peer::next(events, 300).first.empty());
}

TEST_F(CommandQueuePeer, CommandWithoutReplyAddressIsRunAnnouncedAndAcknowledged) {
  auto events = peer->subscribe("kel.evt.b1.>");
  start_worker();
  auto envelope = build_envelope("b1", kCommandCreate, "quiet", {}, codec::to_json(create_request("quiet")));
  const std::string body = *to_json_text(to_json(envelope));
  // The empty third argument leaves out the reply address; the outcome shows only in the event,
  // the fake's records and the stream.
  peer->publish("kel.cmd.b1.create", body, "", new_uuid_v4());
  EXPECT_EQ(next(events).first, "kel.evt.b1.created");
  EXPECT_EQ(fake->creates.size(), 1u);
  // Work-queue retention drops a message once it is acknowledged.
  EXPECT_TRUE(test::run_until(io, [&] { return peer->request("$JS.API.STREAM.INFO.TOVU_KEL_CMD")["state"]["messages"] == 0; }));
  // And cached: later deliveries are answered without running it again.
  auto replies = publish_twice(body);
  // The first answer here is already a cached one: the run without a reply address stored its
  // reply, and the count of creates stays at 1.
  EXPECT_EQ(json::parse(replies[0])["type"], "create_ok");
  EXPECT_EQ(fake->creates.size(), 1u);
}

TEST_F(CommandQueuePeer, RefusedCommandsAreCachedRepliedAndAnnounced) {
  struct Case {
    std::string label;
    std::string backend_id;
    std::string command_type;
    json payload;
    std::string code;
    std::string message;  // contained in the reply's message
  };
  // The type is compared with its case, so "Create" is unknown. The payload rows fail while
  // decoding: a number as the name, an object without its fields, and an array where an object is
  // needed.
  const std::vector<Case> cases = {
      {"other back end", "b2", "create", codec::to_json(create_request("x")), "backend_mismatch",
       "command targeted backend_id=\"b2\" but worker serves \"b1\""},
      {"unknown type", "b1", "Create", json::object(), "invalid_request", "unknown command_type: Create"},
      {"bad create", "b1", "create", json{{"name", 5}}, "invalid_request", "bad create payload: "},
      {"bad archive create", "b1", "create_from_archive", json::object(), "invalid_request",
       "bad create_from_archive payload: "},
      {"bad delete", "b1", "delete", json::array(), "invalid_request", "bad delete payload: "},
  };
  // Wider than b1 on purpose: a failure announced under b2 would be caught here as well.
  auto events = peer->subscribe("kel.evt.>");
  start_worker();
  for (const auto& c : cases) {
    auto envelope = build_envelope(c.backend_id, c.command_type, "k", {}, Json(c.payload));
    // The row's index, 0 to 4, gives it an inbox of its own, so a late reply cannot be taken for
    // the next row's.
    const std::string inbox = "_INBOX.refused." + std::to_string(&c - cases.data());
    auto sub = peer->subscribe(inbox);
    // Always on b1's create subject: only the envelope decides.
    peer->publish("kel.cmd.b1.create", *to_json_text(to_json(envelope)), inbox, new_uuid_v4());
    auto reply = json::parse(next(sub).second);
    EXPECT_EQ(reply["type"], "err") << c.label << ": " << reply.dump();
    EXPECT_EQ(reply["error"]["code"], c.code) << c.label;
    EXPECT_NE(reply["error"]["message"].get<std::string>().find(c.message), std::string::npos)
        << c.label << ": " << reply.dump();
    auto event = next(events);
    // Even the command meant for b2 is announced under b1, the back end whose worker refused it.
    EXPECT_EQ(event.first, "kel.evt.b1.failed") << c.label;
    // The event carries the same JSON as the reply, so listeners learn the code and message
    // without having sent the command.
    EXPECT_EQ(json::parse(event.second), reply) << c.label;
  }
  // Checked once after the loop, since no row may reach the executor.
  EXPECT_TRUE(fake->creates.empty());
  EXPECT_TRUE(fake->deletes.empty());

  // An undecodable envelope is dropped: no reply, no event, and the next command still runs.
  logging::LogCapture logs;
  auto sub = peer->subscribe("_INBOX.after");
  peer->publish("kel.cmd.b1.create", "not json", "_INBOX.after", new_uuid_v4());
  // This command shares its inbox with the broken one before it. The first reply and the first
  // event seen belong to the delete, which shows that the broken message produced neither.
  auto envelope = build_envelope("b1", kCommandDelete, "sb-1", {}, to_json(DeleteCommandPayload{"sb-1", "why"}));
  peer->publish("kel.cmd.b1.delete", *to_json_text(to_json(envelope)), "_INBOX.after", new_uuid_v4());
  EXPECT_EQ(json::parse(next(sub).second)["type"], "delete_ok");
  EXPECT_EQ(next(events).first, "kel.evt.b1.deleted");
  EXPECT_EQ(logs.count(spdlog::level::warn, "command worker: undecodable envelope on kel.cmd.b1.create, acking to drop"), 1u);
}

TEST_F(CommandQueuePeer, NoWorkerMeansATimeout) {
  // The stream exists (so the publish is acknowledged) but nobody consumes.
  ASSERT_TRUE(test::run_awaitable(io, make_worker().ensure_stream_and_consumer()));
  logging::LogCapture logs;
  // The one-second limit applies to waiting for the reply, and the error text names it.
  auto got = test::run_awaitable(io, queued(std::chrono::seconds(1)).create({}, create_request("web")));
  ASSERT_FALSE(got);
  // The caller sees a timeout as an internal error with status 500, not as a kind of its own.
  EXPECT_EQ(got.error(), AppError::internal_error("queue timeout after 1s"));
  EXPECT_EQ(got.error().status(), 500u);
  EXPECT_EQ(logs.count(spdlog::level::warn, "dispatcher: timed out waiting for reply to kel.cmd.b1.create"), 1u);

  // Without any stream the publish itself is not acknowledged.
  auto stray = CommandDispatcher::queued(fake, std::make_shared<QueuedState>(QueuedState{link, "b1", std::chrono::seconds(1)}));
  // With its stream gone, nothing stores the published command and no acknowledgement comes back.
  // The delete then fails at the publish step, with a different text from the reply timeout above.
  ASSERT_EQ(js_DeleteStream(peer->js(), "TOVU_KEL_CMD", nullptr, nullptr), NATS_OK);
  auto unacked = test::run_awaitable(io, stray.delete_sandbox("sb-1"));
  ASSERT_FALSE(unacked);
  EXPECT_TRUE(unacked.error().text().starts_with("queue publish ack failed: ")) << unacked.error().message();
}

// nats-server killed in the middle of a command and started again (same port, same store): the
// worker reconnects and goes on. Every command the stream kept runs exactly once, none is
// answered twice, and the commands sent after the restart get their replies. (A reply or an
// acknowledgement handed to the client around the outage may be lost: plain NATS publishes; the
// stream then delivers that command again after the acknowledgement wait and the reply cache
// answers it without running it again.)
TEST_F(CommandQueuePeer, WorkerGoesOnAfterTheServerRestarts) {
  // Commands c0 to c5 are sent before the outage and c6 and c7 after it; the server is killed
  // while c2 is being created.
  constexpr int kBefore = 6, kAfter = 2, kKilledAt = 2;
  std::vector<natsSubscription*> inboxes;
  // Must be called with i counting up from 0, because the new inbox is appended and later looked
  // up by that same index.
  auto send = [&](int i) {
    const std::string inbox = "_INBOX.restart." + std::to_string(i);
    inboxes.push_back(peer->subscribe(inbox));
    auto envelope = build_envelope("b1", kCommandCreate, "cmd-" + std::to_string(i), {},
                                   codec::to_json(create_request("c" + std::to_string(i))));
    peer->publish("kel.cmd.b1.create", *to_json_text(to_json(envelope)), inbox, new_uuid_v4());
  };
  logging::LogCapture logs;
  start_worker();  // the stream exists from here; the worker runs only while `io` does
  for (int i = 0; i < kBefore; ++i) send(i);
  bool killed = false;
  // Runs inside the fake's create, so the server dies while the command is neither answered nor
  // acknowledged. The flag keeps a second delivery of c2 from killing the restarted server again.
  fake->on_create = [&](const CreateParams& p) {
    if (p.name == "c" + std::to_string(kKilledAt) && !killed) {
      killed = true;
      server->kill();
    }
  };
  ASSERT_TRUE(test::run_until(io, [&] { return killed; }));
  // Down for a while: the worker keeps trying.
  test::run_until(io, [] { return false; }, std::chrono::milliseconds(1500));
  ASSERT_TRUE(server->restart()) << server->log();
  // Waits until the first six have run before sending more, so the last two test a worker that is
  // already going again.
  ASSERT_TRUE(test::run_until(io, [&] { return fake->creates.size() >= static_cast<std::size_t>(kBefore); },
                              std::chrono::seconds(60)));
  for (int i = kBefore; i < kBefore + kAfter; ++i) send(i);

  std::map<std::string, std::vector<std::string>> replies;  // command name -> replies seen
  // Empties the inboxes without waiting long and adds to what earlier calls found, so it can be
  // called repeatedly and a second answer shows up as a second entry.
  auto collect = [&] {
    for (int i = 0; i < kBefore + kAfter; ++i)
      for (auto got = Peer::next(inboxes[i], 1); !got.first.empty(); got = Peer::next(inboxes[i], 1))
        replies["c" + std::to_string(i)].push_back(got.second);
  };
  // Only c6 and c7 must be answered. The replies to c0 to c5 may have been lost in the outage, so
  // waiting for them could hang until the limit.
  auto must_answer = [&] {
    std::vector<std::string> names;
    for (int i = kBefore; i < kBefore + kAfter; ++i) names.push_back("c" + std::to_string(i));
    return names;
  };
  ASSERT_TRUE(test::run_until(
      io,
      [&] {
        collect();
        for (const auto& name : must_answer())
          if (!replies.contains(name)) return false;
        // Replies alone are not enough: the number of runs must also reach eight.
        return fake->creates.size() >= static_cast<std::size_t>(kBefore + kAfter);
      },
      std::chrono::seconds(60)))
      << replies.size() << " of " << kBefore + kAfter << " answered (c6 " << replies.contains("c6") << ", c7 "
      << replies.contains("c7") << "), " << fake->creates.size() << " run";
  // A repeat would come within a pull or two.
  test::run_until(io, [] { return false; }, std::chrono::milliseconds(1500));
  collect();
  // Counts by name, because a total of eight could hide one command run twice and another not at
  // all.
  std::map<std::string, int> runs;
  for (const auto& c : fake->creates) ++runs[c.name];
  for (int i = 0; i < kBefore + kAfter; ++i) {
    const std::string name = "c" + std::to_string(i);
    EXPECT_EQ(runs[name], 1) << name;
    // Zero replies are allowed for the commands sent before the outage; two are not allowed for
    // any. The consumer's acknowledgement wait of 600 seconds is longer than both 60-second limits
    // together.
    EXPECT_LE(replies[name].size(), 1u) << name << " answered more than once";
    for (const auto& r : replies[name]) EXPECT_NE(r.find("create_ok"), std::string::npos) << name << ": " << r;
  }
  EXPECT_GE(logs.count(spdlog::level::info, "command worker: ready"), 1u);
}

TEST_F(CommandQueuePeer, ErrorsKeepTheirStatusAndTextThroughTheQueue) {
  start_worker();
  // The direct dispatcher is the yardstick: it calls the same fake without the queue, so any
  // difference between the two results comes from the trip through the queue.
  auto direct = CommandDispatcher::direct(fake);
  auto queue = queued();
  // Walks the kinds by number, so a new kind is covered without a change here as long as the
  // values run from 0 without gaps.
  for (std::size_t i = 0; i < AppError::kKindCount; ++i) {
    const auto kind = static_cast<AppError::Kind>(i);
    // Its size is not on the wire; every text kind goes through whole.
    const AppError error = kind == AppError::Kind::FileTooLarge ? AppError::file_too_large(0)
                                                                : AppError(kind, fmt::format("failure {}", i));
    // Set before both calls, so the two paths fail with the same error.
    fake->create_error = error;
    auto in_process = test::run_awaitable(io, direct.create({}, create_request("x")));
    auto queued_result = test::run_awaitable(io, queue.create({}, create_request("x")));
    ASSERT_FALSE(in_process);
    ASSERT_FALSE(queued_result) << kind_name(kind);
    EXPECT_EQ(queued_result.error().status(), in_process.error().status()) << kind_name(kind);
    EXPECT_EQ(queued_result.error().message(), in_process.error().message()) << kind_name(kind);
    // Compared separately, because two kinds could share a status and still be told apart by
    // callers.
    EXPECT_EQ(queued_result.error().kind(), kind);
  }
  // Deletes have an error slot of their own in the fake, so the create error left by the loop does
  // not matter. Here the whole error is compared at once.
  fake->delete_error = AppError::sandbox_not_found("sb-nope");
  auto deleted = test::run_awaitable(io, queue.delete_sandbox("sb-nope"));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), *fake->delete_error);
}

}  // namespace
}  // namespace kel_ctrl::command_queue
