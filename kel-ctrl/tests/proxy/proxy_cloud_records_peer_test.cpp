// Proxy-endpoint records as the cloud stand-in (dev-cloud) receives them: body, URL and
// credential, retries, time-outs and removals.
#include <chrono>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/daemon_fixtures.hpp"
#include "logging.hpp"
#include "support/api_fixtures.hpp"
#include "proxy/cloud_records.hpp"
#include "proxy/fast_cloud_records.hpp"
#include "support/run_awaitable.hpp"

namespace kel_ctrl::test {
namespace {

using daemon_test::DevCloud;

// The account is the one field that callers choose here; other variations are made by changing the
// returned copy, as the second creation below does for the subdomain and visibility.
proxy::ProxyEndpointRecord record(std::optional<std::string> account = std::nullopt) {
  return {.sandbox_id = "sb-1a2b3c4d",
          .subdomain = "abc123",
          .port = 8080,
          .is_public = true,
          .backend_server_id = "b1",
          .account_id = std::move(account)};
}

// Returns once the creation has succeeded or given up, so the tests can check requests and logs
// directly. The default arguments are evaluated anew at each call, so each creation moves from its
// own record.
void create(const proxy::CloudRecordTarget& target, proxy::CloudRecordTimings timings = fast_cloud_records(),
            proxy::ProxyEndpointRecord r = record()) {
  boost::asio::io_context io;
  // Inputs are passed as by-value parameters and not captured, since they must live in the
  // coroutine frame for as long as the creation is suspended on the network or a pause.
  run_awaitable(io, [](proxy::ProxyEndpointRecord r, proxy::CloudRecordTarget t,
                       proxy::CloudRecordTimings timings) -> boost::asio::awaitable<int> {
    co_await proxy::create_proxy_endpoint(std::move(r), std::move(t), timings);
    co_return 0;
  }(std::move(r), target, timings));
}

// Removes the subdomain that record() uses by default; just the target varies between calls.
void remove(const proxy::CloudRecordTarget& target) {
  boost::asio::io_context io;
  run_awaitable(io, [](proxy::CloudRecordTarget t) -> boost::asio::awaitable<int> {
    co_await proxy::delete_proxy_endpoint("abc123", std::move(t), fast_cloud_records());
    co_return 0;
  }(target));
}

TEST(CloudRecords, BodyUrlAndCredentialByTheTable) {
  DevCloud cloud({"--log-authorization"});
  logging::LogCapture logs;
  create({.cloud_url = cloud.url(), .internal_key = "ik-1", .caller_authorization = "Bearer caller"});
  // Without an internal key the record goes to the plain path with the caller's own header. The
  // inline lambda edits a copy of the default record, so this body differs from the first in
  // account, subdomain and visibility.
  create({.cloud_url = cloud.url(), .internal_key = std::nullopt, .caller_authorization = "Bearer caller"}, fast_cloud_records(),
         [] { auto r = record("acc-1"); r.subdomain = "def456"; r.is_public = false; return r; }());
  auto internal = cloud.requests_to("POST", "/internal/kel-ctrl/proxy-endpoints");
  ASSERT_EQ(internal.size(), 1u);
  EXPECT_EQ(internal[0]["body"],
            R"({"account_id":null,"backend_server_id":"b1","id":"sb-1a2b3c4d-8080","is_public":true,"port":8080,)"
            R"("sandbox_id":"sb-1a2b3c4d","subdomain":"abc123"})");
  EXPECT_EQ(internal[0]["headers"]["Authorization"], "Bearer ik-1");
  EXPECT_EQ(internal[0]["headers"]["Content-Type"], "application/json");
  auto plain = cloud.requests_to("POST", "/proxy-endpoints");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0]["body"],
            R"({"account_id":"acc-1","backend_server_id":"b1","id":"sb-1a2b3c4d-8080","is_public":false,"port":8080,)"
            R"("sandbox_id":"sb-1a2b3c4d","subdomain":"def456"})");
  EXPECT_EQ(plain[0]["headers"]["Authorization"], "Bearer caller");
  // A record the cloud already holds (409) counts as done.
  create({.cloud_url = cloud.url(), .internal_key = "ik-1", .caller_authorization = std::nullopt});
  // The first creation and the repeat make two; any retry of the 409 would make more.
  EXPECT_EQ(cloud.requests_to("POST", "/internal/kel-ctrl/proxy-endpoints").size(), 2u);
  EXPECT_EQ(logs.count(spdlog::level::warn, "Cloud sync"), 0u) << logs.text();
  // Neither credential may appear in the captured log text, whichever of the two was sent.
  EXPECT_FALSE(logs.contains("ik-1"));
  EXPECT_FALSE(logs.contains("Bearer caller"));

  // Removal by subdomain; its answer, 404 included, is never logged.
  remove({.cloud_url = cloud.url(), .internal_key = "ik-1", .caller_authorization = std::nullopt});
  EXPECT_EQ(cloud.requests_to("DELETE", "/internal/kel-ctrl/proxy-endpoints/abc123").size(), 1u);
  // The base URL is used unchanged: a trailing "/" gives "//" (seen on a peer that keeps the target).
  testing::LoopbackHttpServer peer([](const testing::RecordedRequest&) { return testing::CannedReply{404}; });
  remove({.cloud_url = peer.url() + "/", .internal_key = std::nullopt, .caller_authorization = std::nullopt});
  // A single recorded request shows that the 404 was not retried; the check also guards the index
  // on the next line.
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].target, "//proxy-endpoints/abc123");
  EXPECT_EQ(logs.count(spdlog::level::warn), 0u) << logs.text();
}

TEST(CloudRecords, RetriesThenGivesUp) {
  struct Case {
    std::string fail;
    std::size_t requests, warnings, errors;
  };
  // With "500x1" the first attempt fails and the second succeeds, giving 2 requests and 1 warning.
  // With a plain "503" all 3 attempts fail, giving 3 warnings and the one closing error.
  for (const auto& c : std::vector<Case>{{"POST /internal/kel-ctrl/proxy-endpoints 500x1", 2, 1, 0},
                                         {"POST /internal/kel-ctrl/proxy-endpoints 503", 3, 3, 1}}) {
    // Built inside the loop so that each case starts with no recorded requests and no captured
    // lines.
    DevCloud cloud({"--fail", c.fail});
    logging::LogCapture logs;
    create({.cloud_url = cloud.url(), .internal_key = "ik", .caller_authorization = std::nullopt});
    EXPECT_EQ(cloud.requests_to("POST", "/internal/kel-ctrl/proxy-endpoints").size(), c.requests) << c.fail;
    EXPECT_EQ(logs.count(spdlog::level::warn, "Cloud sync attempt"), c.warnings) << logs.text();
    EXPECT_EQ(logs.count(spdlog::level::err, "Cloud sync: failed to create proxy endpoint after 3 attempts"),
              c.errors)
        << logs.text();
    // The warning count tells the two cases apart: 1 means that the creation recovered after its
    // first attempt, 3 that it used up its attempts.
    if (c.warnings == 1) {
      EXPECT_TRUE(logs.contains("Cloud sync attempt 1/3: HTTP 500 Internal Server Error"));
    } else {
      EXPECT_TRUE(logs.contains("Cloud sync attempt 3/3: HTTP 503 Service Unavailable"));
    }
  }
}

TEST(CloudRecords, HangingCloudEndsAtTheTimeOut) {
  DevCloud cloud({"--hang", "POST /internal/kel-ctrl/proxy-endpoints"});
  logging::LogCapture logs;
  auto started = std::chrono::steady_clock::now();
  create({.cloud_url = cloud.url(), .internal_key = "ik", .caller_authorization = std::nullopt});
  // The shortened timings allow about 3 × 500 ms plus 60 ms of pauses. The limit is far above that
  // to tolerate slow machines, but below a single default time-out of 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  // A time-out counts as a failed attempt like an HTTP error does: it is warned about, retried,
  // and ends in the same closing error.
  EXPECT_EQ(logs.count(spdlog::level::warn, "Cloud sync attempt"), 3u) << logs.text();
  EXPECT_EQ(logs.count(spdlog::level::err, "after 3 attempts"), 1u);

  // A removal whose connection is refused: one warning.
  logging::LogCapture removal;
  // Nothing listens on port 1 of loopback.
  remove({.cloud_url = "http://127.0.0.1:1", .internal_key = std::nullopt,
          .caller_authorization = std::nullopt});
  // One refused connection gives one warning, so a failed removal is reported but not repeated.
  EXPECT_EQ(removal.count(spdlog::level::warn, "Cloud sync: failed to delete proxy endpoint: "), 1u)
      << removal.text();
}

}  // namespace
}  // namespace kel_ctrl::test
