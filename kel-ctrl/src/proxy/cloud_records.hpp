#pragma once
// The cloud's record of each port proxy: posted when the proxy is made (three attempts), deleted
// when it is withdrawn (one attempt). Fire-and-forget: failures are only logged.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace kel_ctrl::proxy {

struct CloudRecordTimings {
  // One pause after each failed creation attempt; their count is the number of attempts.
  std::array<std::chrono::milliseconds, 3> pauses{std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
                                                  std::chrono::milliseconds(1500)};
  // Each request's connect and total time-out.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

// Where a record goes and with which credential: the internal key wins over the caller's header.
struct CloudRecordTarget {
  std::string cloud_url;  // used unchanged: a trailing "/" gives "//" before the path
  std::optional<std::string> internal_key;
  std::optional<std::string> caller_authorization;
};

struct ProxyEndpointRecord {
  std::string sandbox_id;
  std::string subdomain;
  std::uint16_t port = 0;
  bool is_public = true;
  std::string backend_server_id;
  std::optional<std::string> account_id;
};

// The seven keys in alphabetical order, compact.
std::string proxy_endpoint_body(const ProxyEndpointRecord& record);

boost::asio::awaitable<void> create_proxy_endpoint(ProxyEndpointRecord record, CloudRecordTarget target,
                                                   CloudRecordTimings timings);
boost::asio::awaitable<void> delete_proxy_endpoint(std::string subdomain, CloudRecordTarget target,
                                                   CloudRecordTimings timings);

}  // namespace kel_ctrl::proxy
