/*
 * Tells the cloud over HTTP that a proxy endpoint was made or withdrawn. Both coroutines let
 * cloud_request choose address and credential, then send; creation repeats on failure, deletion
 * does not. Neither returns a result, so the log is the only trace of a failure.
 */
#include "proxy/cloud_records.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "http/client.hpp"
#include "utils/text.hpp"

namespace kel_ctrl::proxy {

namespace asio = boost::asio;

namespace {

// URL and Authorization header of one request; `path` follows the base URL after a "/".
http::Request cloud_request(const CloudRecordTarget& target, std::string method, const std::string& path,
                            const CloudRecordTimings& timings) {
  http::Request req;
  req.method = std::move(method);
  // With an internal key the path gets the "internal/kel-ctrl/" prefix and the caller's header is
  // ignored; without one the caller's header is passed on as it came, or no credential is sent if
  // there is none.
  if (target.internal_key) {
    req.url = fmt::format("{}/internal/kel-ctrl/{}", target.cloud_url, path);
    req.headers.emplace_back("Authorization", "Bearer " + *target.internal_key);
  } else {
    req.url = fmt::format("{}/{}", target.cloud_url, path);
    if (target.caller_authorization) req.headers.emplace_back("Authorization", *target.caller_authorization);
  }
  req.connect_timeout = timings.timeout;
  req.total_timeout = timings.timeout;
  return req;
}

}  // namespace

// A missing account id is written as null rather than left out, so the body has the same keys for
// every record.
std::string proxy_endpoint_body(const ProxyEndpointRecord& record) {
  // nlohmann::json keeps its keys sorted: the order the cloud expects.
  nlohmann::json body = {{"account_id", record.account_id ? nlohmann::json(*record.account_id) : nlohmann::json()},
                         {"backend_server_id", record.backend_server_id},
                         {"id", fmt::format("{}-{}", record.sandbox_id, record.port)},
                         {"is_public", record.is_public},
                         {"port", record.port},
                         {"sandbox_id", record.sandbox_id},
                         {"subdomain", record.subdomain}};
  return body.dump();
}

// The arguments are taken by value so that the coroutine owns them and can outlive its caller.
asio::awaitable<void> create_proxy_endpoint(ProxyEndpointRecord record, CloudRecordTarget target,
                                            CloudRecordTimings timings) {
  const std::string body = proxy_endpoint_body(record);
  const std::size_t attempts = timings.pauses.size();
  for (std::size_t n = 1; n <= attempts; ++n) {
    // Built anew in each round because send takes the request by move; the body text is made once
    // and copied in.
    auto req = cloud_request(target, "POST", "proxy-endpoints", timings);
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body;
    auto sent = co_await http::send(std::move(req));
    if (!sent) {
      spdlog::warn("Cloud sync attempt {}/{}: {}", n, attempts, sent.error().message);
    } else if (sent->success() || sent->status == 409) {
      // A 409 counts as done: the record may be there from an earlier attempt whose answer was
      // lost.
      co_return;
    } else {
      spdlog::warn("Cloud sync attempt {}/{}: HTTP {}", n, attempts, utils::status_text(sent->status));
    }
    // The last failed attempt is followed by its pause too. With the default timings the pauses
    // add up to 500 + 1000 + 1500 = 3000 ms before the error line appears.
    asio::steady_timer pause(co_await asio::this_coro::executor, timings.pauses[n - 1]);
    co_await pause.async_wait(asio::use_awaitable);
  }
  spdlog::error("Cloud sync: failed to create proxy endpoint after {} attempts", attempts);
}

asio::awaitable<void> delete_proxy_endpoint(std::string subdomain, CloudRecordTarget target,
                                            CloudRecordTimings timings) {
  auto req = cloud_request(target, "DELETE", "proxy-endpoints/" + subdomain, timings);
  auto sent = co_await http::send(std::move(req));
  if (!sent) spdlog::warn("Cloud sync: failed to delete proxy endpoint: {}", sent.error().message);
}

}  // namespace kel_ctrl::proxy
