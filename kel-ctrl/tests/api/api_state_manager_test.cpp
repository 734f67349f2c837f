/*
 * Checks the state that is built around an existing manager. The fixture clears the environment,
 * build() drives the construction to its end, and the tests then inspect the handles, the log and
 * an answer from the app. One test takes the defaults, the other asks for the queue without a NATS
 * address and still gets a working state in direct mode.
 */
#include <gtest/gtest.h>

#include "api/app.hpp"
#include "api/state.hpp"
#include "logging.hpp"
#include "sandbox/manager_fixture.hpp"
#include "support/api_fixtures.hpp"

using namespace kel_ctrl;
using namespace kel_ctrl::api;

namespace {

class NewWithManager : public test::ManagerTest {
 protected:
  // Call it after setting variables and starting a log capture, because both the reading and the
  // warnings happen during construction. The port shows up in the default server id, as in
  // "local-34099".
  ApiState build(std::uint16_t port = 34099) { return run(ApiState::new_with_manager(*manager, port)); }

  // Every variable the state reads, unset.
  kel_ctrl::testing::ScopedEnv clean{
      {"JWT_SECRET", std::nullopt},          {"JWT_AUDIENCE", std::nullopt},
      {"CLOUD_INTERNAL_API_KEY", std::nullopt}, {"INTERNAL_API_KEY", std::nullopt},
      {"API_HOSTNAME", std::nullopt},        {"TOVU_ENV", std::nullopt},
      {"AUTH_SERVER_URL", std::nullopt},     {"TOVU_CLOUD_URL", std::nullopt},
      {"BACKEND_SERVER_ID", std::nullopt},   {"TOVVM_TRAEFIK_DYNAMIC_CONFIG_DIR", std::nullopt},
      {"BACKEND_TRAEFIK_DYNAMIC_CONFIG_DIR", std::nullopt}, {"TRAEFIK_DYNAMIC_CONFIG_DIR", std::nullopt},
      {"KEL_QUEUE_ENABLED", std::nullopt},   {"KEL_QUEUE_REQUEST_TIMEOUT_SECS", std::nullopt}};
};

}  // namespace

TEST_F(NewWithManager, DefaultsGiveDirectModeOverTheSameManagerAndEmptyRegistries) {
  logging::LogCapture log;
  ApiState s = build();
  ASSERT_TRUE(s.manager);
  EXPECT_EQ(&s.manager->state(), &manager->state());  // a clone sharing the caller's state
  ASSERT_TRUE(s.dispatcher);
  EXPECT_FALSE(s.dispatcher->is_queue_mode());
  EXPECT_EQ(s.backend_server_id, "local-34099");
  EXPECT_EQ(s.environment, "local");
  EXPECT_EQ(s.cloud_bearer, nullptr);
  EXPECT_TRUE(s.shell_sessions->map.empty());
  EXPECT_TRUE(s.display_sessions->map.empty());
  // Two separate registries, so a shell session is not found among the display sessions.
  EXPECT_NE(s.shell_sessions, s.display_sessions);
  EXPECT_TRUE(s.pty_sessions->sessions.empty());
  EXPECT_EQ(s.http_client->connect_timeout, std::chrono::seconds(5));
  EXPECT_EQ(log.count(spdlog::level::warn), 2u);  // JWT_SECRET and API_HOSTNAME
  EXPECT_EQ(log.count(spdlog::level::info), 0u);

  // Copies share every handle.
  ApiState copy = s;
  EXPECT_EQ(copy.dispatcher, s.dispatcher);
  EXPECT_EQ(copy.pty_sessions, s.pty_sessions);

  // The direct dispatcher runs on the manager itself.
  (void)run(s.dispatcher->delete_sandbox("sb-missing"));
  // The result of the delete is discarded; the id in the log is the evidence that the call got
  // through.
  EXPECT_TRUE(log.contains("sb-missing")) << log.text();
}

TEST_F(NewWithManager, QueueWithoutNatsStillBuildsAServingState) {
  // Laid over the fixture's guard, which had unset this same variable, and in place before build()
  // reads it.
  kel_ctrl::testing::ScopedEnv env({{"KEL_QUEUE_ENABLED", "true"}});
  logging::LogCapture log;
  ApiState s = build(7);
  EXPECT_FALSE(s.dispatcher->is_queue_mode());
  EXPECT_EQ(log.count(spdlog::level::warn, "KEL_QUEUE_ENABLED=true but NATS_URL is not set"), 1u);
  // Capabilities name the same drivers whatever the registry holds (here only msb).
  auto app = create_app(s);
  auto caps = kel_ctrl::testing::run_request(*app, Request::make("GET", "/capabilities"));
  EXPECT_EQ(caps.status, 200u);
  EXPECT_EQ(caps.body,
            R"({"archiveSupportedDrivers":["apple_container","apple_virt"],"defaultDriver":"apple_container",)"
            R"("supportedDrivers":["apple_container","apple_virt"],"targetOs":"macos"})");
}
