// A whole life on the real sandbox_exec back end with usage events on a real nats-server:
// create with hooks, execute, stop, start, restart, delete.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <nlohmann/json.hpp>

#include "logging.hpp"
#include "sandbox/make_manager.hpp"
#include "sandbox/manager.hpp"
#include "support/nats_server.hpp"
#include "support/run_awaitable.hpp"
#include "support/scoped_env.hpp"
#include "support/prerequisite.hpp"

namespace kel_ctrl::test {
namespace {

namespace fs = std::filesystem;

// The usage stream's messages as (subject, payload), read by a pull consumer of the test's own.
std::vector<std::pair<std::string, nlohmann::json>> drain_usage(const std::string& url, std::size_t expected) {
  std::vector<std::pair<std::string, nlohmann::json>> out;
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  natsSubscription* sub = nullptr;
  // Each step runs only if the one before it succeeded, and any failure leaves `out` empty, so the
  // caller sees a setup problem as a wrong event count, not as a separate error.
  if (natsConnection_ConnectTo(&nc, url.c_str()) == NATS_OK && natsConnection_JetStream(&js, nc, nullptr) == NATS_OK) {
    jsSubOptions so;
    jsSubOptions_Init(&so);
    // Naming the stream binds the subscription to it directly, so the client need not look up a
    // stream from the subject filter.
    so.Stream = "TOVU_SANDBOX";
    jsErrCode code{};
    if (js_PullSubscribe(&sub, js, "sandbox.>", "life-reader", nullptr, &so, &code) == NATS_OK) {
      // A fetch may return fewer messages than asked for, so each round requests only the
      // remainder: with 6 expected and 4 received, the next round asks for 2. A round that brings
      // nothing within 5000 ms ends the loop, and the short vector is returned as it is.
      while (out.size() < expected) {
        natsMsgList list{};
        if (natsSubscription_Fetch(&list, sub, static_cast<int>(expected - out.size()), 5000, &code) != NATS_OK) break;
        for (int i = 0; i < list.Count; ++i) {
          natsMsg* m = list.Msgs[i];
          // Message data is a pointer with a length and need not end in a NUL, so the string is
          // built from both.
          auto body = nlohmann::json::parse(std::string(natsMsg_GetData(m), natsMsg_GetDataLength(m)));
          out.emplace_back(natsMsg_GetSubject(m), body["payload"]);
          // The synchronous acknowledgement waits for the server's confirmation. A message left
          // unacknowledged could be delivered again and be counted twice towards `expected`.
          natsMsg_AckSync(m, nullptr, nullptr);
        }
        // The list owns its messages, so this comes after the subject and payload have been copied
        // into `out`.
        natsMsgList_Destroy(&list);
      }
    }
  }
  // Handles go in the reverse order of their creation. Those that were never created are still
  // null, which the library's destroy calls accept.
  natsSubscription_Destroy(sub);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return out;
}

// Processes whose command line holds `marker` (the sandbox's start command and its confinement).
int processes_with(const std::string& marker) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    // Entries that are not processes, and processes that end during the scan, have no readable
    // `cmdline`. The stream then yields an empty string, which cannot match the marker.
    std::ifstream in(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The kernel separates arguments with NUL bytes. `std::string` keeps them, and the marker lies
    // within a single argument, so a plain search over the whole buffer finds it.
    if (cmdline.find(marker) != std::string::npos) ++n;
  }
  return n;
}

class SandboxExecLife : public ::testing::Test {
 protected:
  SandboxExecEnv env;
  // This is a reference into `env`, so `env` has to stay declared before it.
  TempDir& dir = env.dir;
  ScopedEnv s3{"S3_ENABLED", nullptr};
  std::unique_ptr<NatsServer> nats = NatsServer::start();
  // It stays empty until SetUp knows the server's URL, which exists only once the server has
  // started.
  std::optional<ScopedEnv> usage;
  boost::asio::io_context io;

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the dereference of `nats`
    // below and the body itself can rely on a started server.
    ASSERT_TRUE(nats) << "nats-server did not start";
    // The variable is set here, ahead of the test body, because the body builds the manager that
    // is to publish to this server.
    usage.emplace("USAGE_NATS_URL", nats->url().c_str());
    auto registry = driver::BackendRegistry::create();
    ASSERT_TRUE(registry);
    if (!registry->is_available(driver::BackendType::SandboxExec)) SKIP_MISSING() << "sandbox_exec back end not built";
  }
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return run_awaitable(io, std::move(op));
  }
};

// The stages build on each other: each one works on the process, record and log entries left by
// the one before, so moving a step changes what the later checks, and the final event tally,
// should see.
TEST_F(SandboxExecLife, CreateExecuteStopStartRestartDelete) {
  auto made_manager = make_manager(io, false);
  ASSERT_TRUE(made_manager) << made_manager.error().joined();
  auto& manager = *made_manager;
  manager.state().hook_probe_wait = std::chrono::milliseconds(10);
  const std::string id = "sb-11fe0002";
  // The id is part of the marker so that the scan of /proc matches this sandbox's processes and
  // not some unrelated `sleep`.
  const std::string marker = "life-marker-" + id;
  const fs::path record = dir.path() / "sandboxes" / id / "sandbox.yaml";
  logging::LogCapture logs;
  // The entries are read afresh at each call, so later checks also see what was logged in the
  // meantime.
  auto log_messages = [&] {
    std::vector<std::string> out;
    for (const auto& e : manager.state().logs.map[id]) out.push_back(e.message);
    return out;
  };

  sandbox::CreateArgs args;
  args.id = id;
  args.name = "Life";
  args.image = "alpine";
  args.sandbox_type = models::SandboxType::Shell;
  args.backend_type = driver::BackendType::SandboxExec;
  // The sleep far outlasts the test, so the process ends only when the sandbox is stopped. The
  // trailing echo keeps the shell alive with the marker in its command line, since a shell given
  // one lone command may replace itself with it. The echo is not reached, so the marker never
  // shows among the log messages checked below.
  args.start_command = "sleep 300; echo " + marker;
  // The second hook fails on purpose: create must still succeed and merely log the exit code.
  args.setup_hooks = {"echo hi", "exit 3"};
  auto made = run(manager.create_with_id(args));
  ASSERT_TRUE(made) << made.error().message();
  // The account given here is the one that the last check of the test looks for in the start
  // events.
  run(manager.record_sandbox_started(id, "acct-1", "user-1", std::nullopt));
  EXPECT_TRUE(fs::exists(record));
  // The failing hook prints nothing, so only the readiness line and the first hook's output are
  // there.
  EXPECT_EQ(log_messages(), (std::vector<std::string>{"tovu-hook-ready", "hi"}));
  EXPECT_TRUE(logs.contains("Setup hook 1/2 for sandbox " + id + " completed successfully"));
  EXPECT_TRUE(logs.contains("Setup hook 2/2 for sandbox " + id + " exited with code 3:"));
  EXPECT_GE(processes_with(marker), 1) << "the start command runs";

  auto out = run(manager.execute(id, "echo a; echo b >&2; exit 4"));
  ASSERT_TRUE(out) << out.error().message();
  // A command that exits non-zero is still a successful call: the Result holds a value, and the 4
  // travels inside it.
  EXPECT_EQ(out->exit_code, 4);
  EXPECT_EQ(out->stdout, "a\n");
  EXPECT_EQ(out->stderr, "b\n");
  // The combined text is stdout, a newline, then stderr: "a\n" + "\n" + "b\n" gives the empty line
  // in the middle.
  EXPECT_EQ(out->output, "a\n\nb\n");
  // Command output is appended to the same log as the hook output, one entry per line and without
  // the newline.
  EXPECT_EQ(log_messages(), (std::vector<std::string>{"tovu-hook-ready", "hi", "a", "b"}));

  // The stop writes the record again (gone here, so the write shows).
  fs::remove(record);
  ASSERT_TRUE(run(manager.stop(id)));
  EXPECT_TRUE(fs::exists(record));
  EXPECT_EQ(processes_with(marker), 0);

  auto started = run(manager.start_sandbox(id));
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->status, models::SandboxStatus::Running);
  EXPECT_TRUE(logs.contains("Using fast restart path for sandbox: " + id));

  auto restarted = run(manager.restart_sandbox(id));
  ASSERT_TRUE(restarted) << restarted.error().message();
  EXPECT_EQ(restarted->status, models::SandboxStatus::Running);
  EXPECT_FALSE(logs.contains("Ensuring 9p mounts")) << "no guest repairs on the host";
  EXPECT_FALSE(logs.contains("tovu-start.sh")) << "the back end runs the start command itself";
  // The earlier entries "hi", "a" and "b" are gone by now, so log lines do not carry over from the
  // life before the stop and restart.
  EXPECT_TRUE(log_messages().empty());
  ASSERT_TRUE(run(manager.execute(id, "echo after")));

  ASSERT_TRUE(run(manager.delete_sandbox(id)));
  EXPECT_FALSE(fs::exists(dir.path() / "sandboxes" / id));
  EXPECT_EQ(processes_with(marker), 0) << "no process of the sandbox remains";

  // create (through record_sandbox_started), stop, start, restart (stopped + started), delete.
  ASSERT_TRUE(run_until(io, [&] { return logs.count(spdlog::level::info, "Usage publisher: published ") >= 6; }))
      << logs.text();
  auto events = drain_usage(nats->url(), 6);
  ASSERT_EQ(events.size(), 6u);
  // A multiset ignores the order of arrival but keeps duplicates, so the three identical start
  // events must really be three.
  std::multiset<std::string> seen;
  for (const auto& [subject, payload] : events) {
    EXPECT_EQ(payload["sandbox_id"], id);
    // Stop events are told apart by their reason, for example "stopped:restart", while other
    // events are recorded under their bare subject.
    seen.insert(subject == "sandbox.usage.stopped" ? "stopped:" + payload["reason"].get<std::string>() : subject);
  }
  EXPECT_EQ(seen, (std::multiset<std::string>{"sandbox.usage.started", "sandbox.usage.started",
                                              "sandbox.usage.started", "stopped:delete", "stopped:restart",
                                              "stopped:stop"}));
  // Only memory knew the caller: the start after create carries it; the record read back from
  // disk by the later start does not.
  int with_account = 0;
  for (const auto& [subject, payload] : events) {
    // The comparison adds 0 or 1, so the sum is the number of start events that carry the account.
    with_account += subject == "sandbox.usage.started" && payload["account_id"] == "acct-1";
  }
  EXPECT_EQ(with_account, 1);
}

}  // namespace
}  // namespace kel_ctrl::test
