#pragma once
// Publishing one guest port of a sandbox: a loopback forward on a free host port (except for
// WebAssembly back ends, which are reached directly), its task kept with the running forwards,
// and a proxy entry.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/server_request.hpp"
#include "models/views.hpp"
#include "result.hpp"
#include "sandbox/manager.hpp"

namespace kel_ctrl::proxy {

struct ProxyRequest {
  std::string sandbox_id;
  std::string domain;
  std::uint16_t port = 0;
  std::optional<std::string> account_id;
  bool is_public = true;
};

// Sends no cloud record: the port-proxy route does that itself, the update route never.
// Without a manager it fails with "sandbox manager is not available".
boost::asio::awaitable<Result<models::ProxyInfo>> create_proxy_for_sandbox(
    const http::server::HeaderList& headers, std::optional<sandbox::SandboxManager> manager, ProxyRequest request);

}  // namespace kel_ctrl::proxy
