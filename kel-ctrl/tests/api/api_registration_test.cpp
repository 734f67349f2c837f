/*
 * Checks how a backend server announces itself to the cloud: the settings taken from environment
 * variables, the heartbeat period, and the repeated requests themselves. The settings tests call
 * the builder and parser directly, while the request tests run the heartbeat on its own thread
 * against a loopback HTTP server that records what arrives. The environment is shared by the whole
 * process, so the tests that build a registration first clear the variables and then lay their own
 * values on top. That order matters, because clearing afterwards would remove the values under
 * test.
 */
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "api/backend_registration.hpp"
#include "api/state.hpp"
#include "logging.hpp"
#include "support/api_fixtures.hpp"

using namespace kel_ctrl;
using namespace kel_ctrl::api;
using kel_ctrl::testing::CannedReply;
using kel_ctrl::testing::LoopbackHttpServer;
using kel_ctrl::testing::RecordedRequest;
using kel_ctrl::testing::ScopedEnv;
using Env = std::initializer_list<std::pair<const char*, std::optional<std::string>>>;

namespace {

// Every variable the registration reads, unset.
ScopedEnv clean_env() {
  // Without this, a variable set on the machine running the tests could change a result. The
  // caller has to keep the returned object in a named variable for as long as the values should
  // stay cleared.
  return ScopedEnv{{"CLOUD_INTERNAL_API_KEY", std::nullopt}, {"INTERNAL_API_KEY", std::nullopt},
                   {"BACKEND_SERVER_HOSTNAME", std::nullopt}, {"BACKEND_SERVER_REGION", std::nullopt},
                   {"TOVU_SERVICE_REGION", std::nullopt}, {"BACKEND_SERVER_STATUS", std::nullopt},
                   {"BACKEND_SERVER_SUPPORTS_SQLITE", std::nullopt}, {"BACKEND_SERVER_SUPPORTS_DUCKDB", std::nullopt},
                   {"BACKEND_SERVER_HEARTBEAT_SECS", std::nullopt}};
}

// Starts the registration with a 30 ms period and stops the runtime after `n` attempts.
bool register_until(const LoopbackHttpServer& cloud, std::string cloud_url, std::uint16_t port, std::size_t n) {
  // The heartbeat never ends and an attempt may be in flight when the test stops it: its
  // context is left alive rather than destroyed under the transfer.
  auto& io = *new boost::asio::io_context;
  // Keeps run() from returning before the registration has given the context any work.
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  // Returns without waiting for an attempt, so arrivals are counted on the server's side.
  maybe_register_backend_server(io.get_executor(), cloud_url, std::string("be-1"), port, std::chrono::milliseconds(30));
  bool arrived = cloud.wait_for(n);
  // Stopping has to come before the join: the work guard and the endless heartbeat would otherwise
  // keep the thread in run() for good.
  io.stop();
  runner.join();
  return arrived;
}

}  // namespace

TEST(BackendRegistration, SettingsFromTheEnvironment) {
  // An empty body means that the row checks only the key.
  struct Case {
    const char* name;
    Env env;
    std::optional<std::string> bearer;  // nullopt: skipped
    std::string body;
  };
  const Case cases[] = {
      {"defaults", {{"INTERNAL_API_KEY", "ik"}}, "ik",
       R"({"id":"be-1","hostname":"127.0.0.1:34099","region":"EU","status":"available","supportsSqlite":false,"supportsDuckdb":false})"},
      {"cloud key wins", {{"CLOUD_INTERNAL_API_KEY", "ck"}, {"INTERNAL_API_KEY", "ik"}}, "ck", ""},
      {"empty cloud key skips", {{"CLOUD_INTERNAL_API_KEY", ""}, {"INTERNAL_API_KEY", "ik"}}, std::nullopt, ""},
      {"no key skips", {}, std::nullopt, ""},
      {"blank hostname, blank-padded status, empty region, flags",
       {{"INTERNAL_API_KEY", "ik"}, {"BACKEND_SERVER_HOSTNAME", "  "}, {"BACKEND_SERVER_STATUS", " busy "},
        {"BACKEND_SERVER_REGION", ""}, {"TOVU_SERVICE_REGION", "US"}, {"BACKEND_SERVER_SUPPORTS_SQLITE", " TRUE "},
        {"BACKEND_SERVER_SUPPORTS_DUCKDB", "enabled"}},
       "ik",
       R"({"id":"be-1","hostname":"127.0.0.1:34099","region":"EU","status":" busy ","supportsSqlite":true,"supportsDuckdb":false})"},
      {"service region when the server region is unset", {{"INTERNAL_API_KEY", "ik"}, {"TOVU_SERVICE_REGION", "US"}, {"BACKEND_SERVER_SUPPORTS_DUCKDB", "y"}},
       "ik",
       R"({"id":"be-1","hostname":"127.0.0.1:34099","region":"US","status":"available","supportsSqlite":false,"supportsDuckdb":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clean = clean_env();
    ScopedEnv env(c.env);
    logging::LogCapture log;
    auto reg = build_shared_backend_registration("http://cloud", "be-1", 34099);
    ASSERT_EQ(reg.has_value(), c.bearer.has_value());
    if (!reg) {
      EXPECT_EQ(log.count(spdlog::level::warn,
                          "Skipping cloud backend registration for be-1 because CLOUD_INTERNAL_API_KEY is not configured"),
                1u);
      continue;
    }
    EXPECT_EQ(reg->internal_key, *c.bearer);
    if (!c.body.empty()) {
      // Compared as text, so the order of the fields is fixed too.
      EXPECT_EQ(kel_ctrl::registration::to_json(reg->request), c.body);
    }
  }
  auto clean = clean_env();
  ScopedEnv key({{"INTERNAL_API_KEY", "ik"}});
  logging::LogCapture log;
  // The key is set here, so only the missing id or URL can stop the registration. Unlike a missing
  // key, this is silent.
  EXPECT_FALSE(build_shared_backend_registration("http://cloud", std::nullopt, 1));
  EXPECT_FALSE(build_shared_backend_registration(std::nullopt, "be-1", 1));
  EXPECT_EQ(log.lines().size(), 0u);
}

TEST(BackendRegistration, HeartbeatPeriodFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    long seconds;
  };
  // Only a positive whole number that fits is taken, with an optional plus sign. Zero, negative,
  // overflowing and malformed values give 60, and so does " 30", as blanks are not trimmed here.
  for (const auto& c : {Case{std::nullopt, 60}, Case{"+30", 30}, Case{"45", 45}, Case{"0", 60}, Case{"-5", 60},
                        Case{" 30", 60}, Case{"abc", 60}, Case{"99999999999999999999999", 60}, Case{"+", 60}}) {
    ScopedEnv env({{"BACKEND_SERVER_HEARTBEAT_SECS", c.value}});
    EXPECT_EQ(heartbeat_period_from_env().count(), c.seconds) << c.value.value_or("(unset)");
  }
}

TEST(BackendRegistration, RegistersAtStartThenEveryPeriod) {
  LoopbackHttpServer cloud([](const RecordedRequest&) { return CannedReply{200, {}, "{}"}; });
  auto clean = clean_env();
  ScopedEnv env({{"CLOUD_INTERNAL_API_KEY", "ik"}, {"BACKEND_SERVER_REGION", "EU-2"}});
  // Three arrivals take the one at the start and at least two heartbeats. The added slashes must
  // not show up in the request target.
  EXPECT_TRUE(register_until(cloud, cloud.url() + "//", 4321, 3));
  for (const auto& r : cloud.requests()) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/internal/kel-ctrl/backend-servers/register");
    EXPECT_EQ(r.header("authorization"), "Bearer ik");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, R"({"id":"be-1","hostname":"127.0.0.1:4321","region":"EU-2","status":"available",)"
                      R"("supportsSqlite":false,"supportsDuckdb":false})");
  }
}

TEST(BackendRegistration, RefusalsAreLoggedAndRetriedEachPeriod) {
  LoopbackHttpServer cloud([](const RecordedRequest&) { return CannedReply{401, {}, "nope"}; });
  auto clean = clean_env();
  ScopedEnv env({{"INTERNAL_API_KEY", "ik"}});
  logging::LogCapture log;
  // Reaching three attempts shows that a 401 does not end the heartbeat.
  EXPECT_TRUE(register_until(cloud, cloud.url(), 1, 3));
  // The server counts a request when it arrives, so the third reply may not have been handled when
  // the context stops. Only two warnings are certain.
  EXPECT_GE(log.count(spdlog::level::warn,
                      "Failed to register backend server be-1 with cloud: backend registration failed (401 Unauthorized): nope"),
            2u);
}
