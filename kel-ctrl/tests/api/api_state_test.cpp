/*
 * Checks how the API state is read from environment variables. Each test first clears the
 * variables with unset_api_env(), sets its own on top, starts a log capture and then calls
 * from_env(), so that settings of the machine do not leak in and no message is missed. The cases
 * cover defaults, precedence, values that are not UTF-8, and a bearer added later.
 */
#include <gtest/gtest.h>

#include "api/state.hpp"
#include "logging.hpp"
#include "support/api_fixtures.hpp"

using namespace kel_ctrl;
using namespace kel_ctrl::api;
using kel_ctrl::testing::ScopedEnv;

namespace {

// The caller must keep the returned guard in a named variable, since an unnamed one would end with
// its statement.
ScopedEnv unset_api_env() {
  return ScopedEnv{{"JWT_SECRET", std::nullopt}, {"JWT_AUDIENCE", std::nullopt},
                   {"CLOUD_INTERNAL_API_KEY", std::nullopt}, {"INTERNAL_API_KEY", std::nullopt},
                   {"API_HOSTNAME", std::nullopt}, {"TOVU_ENV", std::nullopt}, {"AUTH_SERVER_URL", std::nullopt},
                   {"TOVU_CLOUD_URL", std::nullopt}, {"BACKEND_SERVER_ID", std::nullopt},
                   {"TOVVM_TRAEFIK_DYNAMIC_CONFIG_DIR", std::nullopt},
                   {"BACKEND_TRAEFIK_DYNAMIC_CONFIG_DIR", std::nullopt}, {"TRAEFIK_DYNAMIC_CONFIG_DIR", std::nullopt}};
}

}  // namespace

TEST(ApiStateFromEnv, DefaultsAndWarnings) {
  auto env = unset_api_env();
  logging::LogCapture log;
  auto s = ApiState::from_env(34099);
  EXPECT_EQ(s.jwt_secret, std::nullopt);
  EXPECT_EQ(s.internal_api_key, std::nullopt);
  EXPECT_EQ(s.api_hostname, std::nullopt);
  EXPECT_EQ(s.environment, "local");
  EXPECT_EQ(s.backend_server_id, "local-34099");
  EXPECT_EQ(s.cloud_bearer, nullptr);
  EXPECT_EQ(log.count(spdlog::level::warn, "JWT_SECRET not set - JWT authentication will be disabled"), 1u);
  EXPECT_EQ(log.count(spdlog::level::warn, "API_HOSTNAME not set - subdomain proxy feature will be disabled"), 1u);
  EXPECT_EQ(log.count(spdlog::level::info), 0u);
}

TEST(ApiStateFromEnv, EmptyValuesAndPrecedence) {
  auto env = unset_api_env();
  ScopedEnv set({{"JWT_SECRET", ""}, {"CLOUD_INTERNAL_API_KEY", ""}, {"INTERNAL_API_KEY", "ik"},
                 {"API_HOSTNAME", ""}, {"TOVU_ENV", ""}, {"BACKEND_SERVER_ID", "  "},
                 {"TOVVM_TRAEFIK_DYNAMIC_CONFIG_DIR", ""}, {"TRAEFIK_DYNAMIC_CONFIG_DIR", "/t"},
                 {"AUTH_SERVER_URL", "http://auth"}});
  logging::LogCapture log;
  auto s = ApiState::from_env(1);
  EXPECT_EQ(s.jwt_secret, std::nullopt);
  EXPECT_EQ(s.internal_api_key, std::nullopt);  // an empty CLOUD_ key hides INTERNAL_API_KEY
  EXPECT_EQ(s.api_hostname, "");
  EXPECT_EQ(s.environment, "");
  // Spaces count as a value: they are not trimmed, and the default "local-1" does not replace
  // them.
  EXPECT_EQ(s.backend_server_id, "  ");
  EXPECT_EQ(s.traefik_dynamic_config_dir, std::nullopt);
  EXPECT_EQ(s.auth_server_url, "http://auth");
  EXPECT_EQ(log.count(spdlog::level::info, "Auth proxy enabled"), 1u);

  {
    // The byte 0xff cannot occur in UTF-8, and 0xc0 0xaf is an overlong form of "/", which is
    // invalid too.
    ScopedEnv bad({{"TOVU_ENV", "\xff"}, {"AUTH_SERVER_URL", "http://a\xc0\xaf"}});
    auto st = ApiState::from_env(1);
    EXPECT_EQ(st.environment, "local");  // not UTF-8: as if unset
    EXPECT_EQ(st.auth_server_url, std::nullopt);
  }
  // The inner guard ended with its block, so the value from the outer one is visible again.
  EXPECT_EQ(env_value("TOVU_ENV"), "");

  auto bearer = std::make_shared<SharedUserToken>("jwt");
  // This moves s away, so checks on s have to come before it.
  auto with = std::move(s).with_cloud_bearer(bearer);
  EXPECT_EQ(with.cloud_bearer->get(), "jwt");
}
