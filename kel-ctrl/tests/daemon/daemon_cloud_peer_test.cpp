// The daemon's cloud and auth-server requests against the dev-cloud stand-in on loopback.
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "daemon/cloud.hpp"
#include "daemon/credentials.hpp"
#include "daemon/daemon_fixtures.hpp"
#include "logging.hpp"

namespace {

namespace asio = boost::asio;
namespace auth = kel_ctrl::auth;
using daemon_test::DevCloud;
using daemon_test::kExchangePath;
using daemon_test::kRegisterPath;
using daemon_test::run_sync;
using daemon_test::TempDir;
using kel_ctrl::utils::fixed_data_dir;

TEST(CloudPeer, RegistrationBodyAndRefusal) {
  DevCloud cloud;
  auto request = tovvmd::build_registration("td-abc", 34099, "box", "tovu://ticket");
  // The extra slashes must be trimmed before the path is added. Otherwise the request would not be
  // found under kRegisterPath below.
  ASSERT_TRUE(run_sync(kel_ctrl::registration::register_backend(cloud.url() + "//", "tok", request)));
  auto seen = cloud.requests_to("POST", kRegisterPath);
  ASSERT_EQ(seen.size(), 1u);
  // Compared as text, so the order of the fields and their exact spelling are part of what is
  // checked, not just the values.
  EXPECT_EQ(seen[0]["body"],
            R"({"id":"td-abc","hostname":"127.0.0.1:34099","region":"user","status":"available",)"
            R"("supportsSqlite":false,"supportsDuckdb":false,"connectionUrl":"tovu://ticket","kind":"daemon",)"
            R"("name":"box"})");
  EXPECT_EQ(seen[0]["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(seen[0]["headers"]["Authorization"], "[redacted]");

  // A second server that refuses registration. The report must keep both layers: the startup step
  // that failed, and under it the status with the server's own reply.
  DevCloud refusing({"--fail", std::string("POST ") + kRegisterPath + " 401"});
  auto refused = run_sync(tovvmd::register_at_startup(refusing.url(), "tok", request));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().report(),
            "Error: initial registration with cloud\n\nCaused by:\n"
            "    backend registration failed (401 Unauthorized): {\"error\": \"dev-cloud answers 401\"}");
}

// 401 to a heartbeat: one API-key exchange, and the next heartbeat carries the new token.
TEST(CloudPeer, HeartbeatRenewsTokenAfter401) {
  // The x1 limits the refusal to the first registration, so the second heartbeat can succeed with
  // the new token.
  DevCloud cloud({"--fail", std::string("POST ") + kRegisterPath + " 401x1", "--log-authorization", "--api-key", "k"});
  TempDir data;
  daemon_test::spit(data.path() / ".env", "TOVU_API_KEY=k\n");
  tovvmd::HeartbeatState state;
  state.cloud_url = cloud.url();
  state.auth_url = cloud.url();
  state.backend_id = "td-hb";
  state.display_name = "box";
  state.api_port = 34099;
  state.token = auth::SharedUserToken("old");
  state.last_url = "tovu://ticket";
  state.data_dir = fixed_data_dir(data.path());
  // A very short period, so the second heartbeat comes almost at once.
  state.period = std::chrono::milliseconds(20);
  // A handle on the same token the heartbeat uses. A renewal made inside the coroutine is visible
  // through it, which is how the new value is read at the end.
  auto shared = state.token;

  asio::io_context io;
  asio::co_spawn(io, tovvmd::run_heartbeat(state), asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io);
        for (int i = 0; i < 3000 && cloud.requests_to("POST", kRegisterPath).size() < 2; ++i) {
          t.expires_after(std::chrono::milliseconds(20));
          co_await t.async_wait(asio::use_awaitable);
        }
        // Makes io.run() return although the heartbeat coroutine may still be waiting for its next
        // turn.
        io.stop();
      },
      asio::detached);
  io.run();

  auto registers = cloud.requests_to("POST", kRegisterPath);
  // More heartbeats may slip in before the watcher looks again, so the count is a minimum and only
  // the first two are examined.
  ASSERT_GE(registers.size(), 2u);
  EXPECT_EQ(cloud.requests_to("POST", kExchangePath).size(), 1u);
  EXPECT_EQ(registers[0]["headers"]["Authorization"], "Bearer old");
  const auto renewed = shared.get();
  EXPECT_NE(renewed, "old");
  EXPECT_EQ(registers[1]["headers"]["Authorization"], "Bearer " + renewed);
  // The renewed token must also reach the disk, along with the server it came from, so that a
  // restart can use it.
  auto stored = auth::load_stored_token(state.data_dir);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->access_token, renewed);
  EXPECT_EQ(stored->auth_server_url, cloud.url());
}

// Which refusals renew the token, and where the renewed token comes from.
TEST(CloudPeer, HeartbeatRenewalCases) {
  struct Case {
    unsigned status;
    bool stored_token_valid;
    std::size_t exchanges;
    const char* token_after;  // nullptr: the exchanged token
  };
  // Both 401 and 403 lead to a renewal, while 503 says nothing about the token and leaves it
  // alone. In the last row a valid token is already on disk, so it is taken up without an
  // exchange.
  for (const auto& c : std::vector<Case>{
           {401, false, 1, nullptr},
           {403, false, 1, nullptr},
           {503, false, 0, "old"},
           {401, true, 0, "stored"},
       }) {
    DevCloud cloud({"--fail", fmt::format("POST {} {}", kRegisterPath, c.status), "--api-key", "k"});
    TempDir data;
    daemon_test::spit(data.path() / ".env", "TOVU_API_KEY=k\n");
    if (c.stored_token_valid) {
      ASSERT_TRUE(auth::save_token(fixed_data_dir(data.path()), {"stored", "r", auth::now_secs() + 3600, "x"}));
    }
    tovvmd::HeartbeatState state;
    state.cloud_url = state.auth_url = cloud.url();
    state.backend_id = "td-hb";
    state.token = auth::SharedUserToken("old");
    state.data_dir = fixed_data_dir(data.path());
    // Has to exist before the pass runs, or its log lines would be missed. It is made anew for
    // each row, so the counts start from zero.
    kel_ctrl::logging::LogCapture logs;
    run_sync(tovvmd::heartbeat_pass(state));
    EXPECT_EQ(logs.count(spdlog::level::warn, "tovvmd: heartbeat failed: backend registration failed"), 1u);
    EXPECT_EQ(cloud.requests_to("POST", kExchangePath).size(), c.exchanges) << c.status;
    if (c.token_after) {
      EXPECT_EQ(state.token.get(), c.token_after) << c.status;
    } else {
      // The exchanged token's value is not known in advance, so the one in memory is compared with
      // the one saved on disk.
      EXPECT_EQ(state.token.get(), auth::load_stored_token(state.data_dir)->access_token);
      EXPECT_EQ(logs.count(spdlog::level::info, "tovvmd: refreshed user JWT after auth failure"), 1u);
    }
  }
}

TEST(CloudPeer, Deregistration) {
  DevCloud cloud;
  // The slash in the id is deliberate. It must be sent as %2F when deregistering, or it would
  // split the id into two path segments.
  auto request = tovvmd::build_registration("a/b", 1, "box", std::nullopt);
  ASSERT_TRUE(run_sync(kel_ctrl::registration::register_backend(cloud.url(), "tok", request)));
  kel_ctrl::logging::LogCapture logs;
  EXPECT_TRUE(run_sync(tovvmd::deregister_backend(cloud.url() + "/", "a/b", "tok")));
  EXPECT_EQ(cloud.requests_to("DELETE", "/me/daemons/a%2Fb").size(), 1u);
  EXPECT_EQ(logs.count(spdlog::level::info, "tovvmd: deregistered"), 1u);
  // A 404 still returns true and only logs a warning, since the daemon is gone from the cloud
  // either way. False is left for the next case, where no server answers.
  EXPECT_TRUE(run_sync(tovvmd::deregister_backend(cloud.url(), "a/b", "tok")));  // now unknown: 404
  EXPECT_EQ(logs.count(spdlog::level::warn, "tovvmd: deregister returned 404 Not Found: "), 1u);
  EXPECT_FALSE(run_sync(tovvmd::deregister_backend("http://127.0.0.1:1", "a/b", "tok")));
}

TEST(CloudPeer, ApiKeyExchange) {
  // The first exchange is refused whatever the key, so even "good" fails once. That separates a
  // refusal by the server, reported with its status and body, from a wrong key, which gets a fixed
  // message of its own.
  DevCloud cloud({"--api-key", "good", "--fail", std::string("POST ") + kExchangePath + " 403x1"});
  auto forbidden = run_sync(auth::exchange_api_key_for_token(cloud.url(), "good"));
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().text(), "API key exchange failed (403 Forbidden): {\"error\": \"dev-cloud answers 403\"}");

  auto bad = run_sync(auth::exchange_api_key_for_token(cloud.url(), "bad"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), kel_ctrl::AppError::invalid_request("Invalid or expired API key"));

  // Taken before the request, so the lower bound on the expiry holds however long the exchange
  // takes.
  const auto before = auth::now_secs();
  auto good = run_sync(auth::exchange_api_key_for_token(cloud.url() + "//", "good"));
  ASSERT_TRUE(good) << good.error().message();
  // The trailing slashes are gone from the saved address as well, not just from the request.
  EXPECT_EQ(good->auth_server_url, cloud.url());
  EXPECT_GE(good->expires_at, before + 3600);
  EXPECT_EQ(cloud.requests_to("POST", kExchangePath).back()["body"], R"({"apiKey":"good"})");

  // The .env's auth URL wins over the one given; a stored record lacking a key is replaced.
  TempDir data;
  daemon_test::spit(data.path() / ".env", "TOVU_API_KEY=good\nTOVU_AUTH_SERVER_URL=" + cloud.url() + "\n");
  // The expiry is far in the future, but auth_server_url is missing, so the record cannot be read
  // and does not count as a valid token.
  daemon_test::spit(data.path() / "token.json", R"({"access_token":"a","refresh_token":"r","expires_at":99999999999})");
  // Nothing answers at the address passed in, so success is possible only through the one in .env.
  auto token = run_sync(tovvmd::refresh_user_token(fixed_data_dir(data.path()), "http://127.0.0.1:1"));
  ASSERT_TRUE(token) << token.error().joined();
  auto stored = auth::load_stored_token(fixed_data_dir(data.path()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->access_token, *token);

  daemon_test::spit(data.path() / ".env", "TOVU_API_KEY=bad\nTOVU_AUTH_SERVER_URL=" + cloud.url() + "\n");
  // The exchange above saved a valid token. Left in place, it would be returned at once and the
  // bad key would never be tried.
  std::filesystem::remove(data.path() / "token.json");
  auto refused = run_sync(tovvmd::refresh_user_token(fixed_data_dir(data.path()), cloud.url()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().joined(), "API key exchange failed: Invalid request: Invalid or expired API key");
}

}  // namespace
