#pragma once
// Publishing one guest port of a sandbox: a loopback forward on a free host port (except for
// WebAssembly back ends, which are reached directly), its task kept in the API state, and a
// proxy entry.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/request.hpp"
#include "api/state.hpp"
#include "models/views.hpp"
#include "result.hpp"

namespace kel_ctrl::proxy {

struct ProxyRequest {
  std::string sandbox_id;
  std::string domain;
  std::uint16_t port = 0;
  std::optional<std::string> account_id;
  bool is_public = true;
};

// Sends no cloud record: the port-proxy route does that itself, the update route never.
boost::asio::awaitable<Result<models::ProxyInfo>> create_proxy_for_sandbox(const api::HeaderList& headers,
                                                                           api::ApiState state, ProxyRequest request);

}  // namespace kel_ctrl::proxy
