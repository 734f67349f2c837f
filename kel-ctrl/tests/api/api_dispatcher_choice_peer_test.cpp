#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "api/state.hpp"
#include "api/storage_handlers.hpp"
#include "command_queue/fake_executor.hpp"
#include "logging.hpp"
#include "support/api_fixtures.hpp"
#include "support/nats_server.hpp"
#include "support/run_awaitable.hpp"
#include "support/scoped_env.hpp"

using namespace kel_ctrl;
using namespace kel_ctrl::api;
using kel_ctrl::testing::ScopedEnv;

namespace {

const command_queue::WorkerTiming kFast{.batch = 200,
                                        .fetch_expiry = std::chrono::milliseconds(500),
                                        .heartbeat = std::chrono::milliseconds(200),
                                        .retry_pause = std::chrono::milliseconds(100)};

class DispatcherChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    server = test::NatsServer::start();
    ASSERT_TRUE(server);
  }

  DispatcherSetup prepare(std::optional<std::string> backend_server_id = "be-1") {
    // The setup has no empty state, which the runner's future needs.
    auto made = test::run_awaitable(
        io, [](auto fake, auto id, auto pool) -> boost::asio::awaitable<std::optional<DispatcherSetup>> {
          co_return co_await prepare_command_dispatcher(fake, std::move(id), pool, kFast);
        }(fake, std::move(backend_server_id), pool));
    return std::move(*made);
  }

  std::unique_ptr<test::NatsServer> server;
  test::TempDir data;
  boost::asio::io_context io;
  std::shared_ptr<boost::asio::thread_pool> pool = std::make_shared<boost::asio::thread_pool>(2);
  std::shared_ptr<test::FakeExecutor> fake = std::make_shared<test::FakeExecutor>(data.path());
};

}  // namespace

TEST_F(DispatcherChoice, OnlyTheAcceptedSpellingsTurnQueueModeOn) {
  struct Case {
    std::optional<std::string> value;
    bool queued;
  };
  const Case cases[] = {{"TRUE", true},      {"Yes", true},      {"On", true},   {"1", true},
                        {" true", false},    {"enabled", false}, {"0", false},   {std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv env({{"KEL_QUEUE_ENABLED", c.value}, {"NATS_URL", server->url()}});
    logging::LogCapture log;
    auto setup = prepare();
    EXPECT_EQ(setup.dispatcher.is_queue_mode(), c.queued);
    EXPECT_EQ(setup.worker.has_value(), c.queued);
    // Direct mode from the switch itself is silent.
    EXPECT_EQ(log.count(spdlog::level::info, "kel-ctrl command queue enabled"), c.queued ? 1u : 0u);
    EXPECT_EQ(log.count(spdlog::level::warn), 0u);
  }
}

TEST_F(DispatcherChoice, MissingOrUnreachableNatsFallsBackToDirectWithOneWarning) {
  const std::string down = "nats://user:secret@127.0.0.1:" + std::to_string(test::NatsServer::free_loopback_port());
  struct Case {
    const char* name;
    std::optional<std::string> url;
    std::string warning;
  };
  const Case cases[] = {
      {"unset", std::nullopt, "KEL_QUEUE_ENABLED=true but NATS_URL is not set — falling back to direct dispatcher"},
      {"empty", "", "KEL_QUEUE_ENABLED=true but NATS_URL is not set — falling back to direct dispatcher"},
      {"unreachable", down, "KEL_QUEUE_ENABLED=true but NATS connect to nats://127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env({{"KEL_QUEUE_ENABLED", "yes"}, {"NATS_URL", c.url}});
    logging::LogCapture log;
    auto setup = prepare();
    EXPECT_FALSE(setup.dispatcher.is_queue_mode());
    EXPECT_EQ(log.count(spdlog::level::warn), 1u);
    EXPECT_EQ(log.count(spdlog::level::warn, c.warning), 1u);
    EXPECT_FALSE(log.contains("secret")) << log.text();
  }
}

// Dispatcher and worker agree on the resolved back-end id: a blank id sends and serves "default".
TEST_F(DispatcherChoice, QueuedDeleteTravelsToTheWorkerOfTheResolvedId) {
  ScopedEnv env({{"KEL_QUEUE_ENABLED", "on"}, {"NATS_URL", server->url()}, {"KEL_QUEUE_REQUEST_TIMEOUT_SECS", "+45"}});
  logging::LogCapture log;
  auto setup = prepare("  ");
  ASSERT_TRUE(setup.worker);
  EXPECT_EQ(log.count(spdlog::level::info, "kel-ctrl command queue enabled: nats=" + server->url() +
                                               ", backend_id=default, request_timeout=45s"),
            1u);
  EXPECT_EQ(setup.worker->backend_id(), "default");

  auto worker = *setup.worker;
  // The stream exists before the first publish (the loop would create it a moment later).
  auto ready = test::run_awaitable(io, worker.ensure_stream_and_consumer());
  ASSERT_TRUE(ready) << ready.error();
  bool loop_done = false;
  boost::asio::co_spawn(io, command_queue::CommandWorker::run_loop(worker), [&](std::exception_ptr) { loop_done = true; });
  auto deleted = test::run_awaitable(io, setup.dispatcher.delete_sandbox("sb-1"));
  EXPECT_TRUE(deleted) << (deleted ? "" : deleted.error().message());
  EXPECT_EQ(fake->deletes, std::vector<std::string>{"sb-1"});
  worker.stop();
  EXPECT_TRUE(test::run_until(io, [&] { return loop_done; }));
}

// A create from an archive that first fetches an image runs in this daemon even in queue mode:
// no worker serves the queue here, yet the create happens.
TEST_F(DispatcherChoice, ArchiveCreatesWithAnImageNeverTravel) {
  ScopedEnv env({{"KEL_QUEUE_ENABLED", "on"}, {"NATS_URL", server->url()}, {"KEL_DATA_DIR", data.path().string()},
                 {"USAGE_NATS_URL", ""}});
  auto setup = prepare();
  ASSERT_TRUE(setup.dispatcher.is_queue_mode());
  auto made = test::run_awaitable(io, []() -> boost::asio::awaitable<std::optional<sandbox::SandboxManager::StartupResult>> {
    co_return co_await sandbox::SandboxManager::new_inner(false);
  }());
  ASSERT_TRUE(*made);
  ApiState state;
  state.manager.emplace(std::move(**made));
  state.dispatcher = std::make_shared<const command_queue::CommandDispatcher>(setup.dispatcher);
  auto req = Request::make("POST", "/sandboxes/from-archive", {{"content-type", "application/json"}},
                           R"({"name":"q","image":"base","backend_type":"firecracker","s3_image_key":"images/base.ext4"})");
  auto answer = test::run_awaitable(io, create_from_archive(state, req));
  ASSERT_EQ(answer.status, 202u) << answer.body;
  ASSERT_TRUE(test::run_until(io, [&] { return !fake->creates.empty(); }));
  EXPECT_EQ(fake->downloads, std::vector<std::string>{"s3:images/base.ext4:base"});
  const std::string id = nlohmann::json::parse(answer.body)["id"];
  EXPECT_EQ(fake->creates.front().id, id);
  EXPECT_EQ(fake->phases, std::vector<std::string>{id + ":warming_up"});
}
