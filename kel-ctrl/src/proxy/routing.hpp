#pragma once
// The last step of the subdomain route: find where a running sandbox's app answers, check that
// it does, and forward; when it does not, answer with the boot page or a 503 and recover in the
// background.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/server_request.hpp"
#include "http_response.hpp"
#include "proxy/routing_settings.hpp"
#include "result.hpp"
#include "sandbox/manager.hpp"

namespace kel_ctrl::http {
class ForwardClient;
}

namespace kel_ctrl::proxy {

// What forwards into sandboxes share between requests; the caller keeps it alive while one runs.
struct RoutingContext {
  const sandbox::SandboxManager& manager;
  const RoutingTimings& timings;
  ProbeTrust& probe_trust;
  http::ForwardClient& forward_client;
};

boost::asio::awaitable<Result<HttpResponse>> proxy_to_running_sandbox(const RoutingContext& context,
                                                                      http::server::Request& request,
                                                                      std::string sandbox_id, std::string subdomain,
                                                                      std::uint16_t port,
                                                                      std::optional<std::string> sandbox_ip,
                                                                      std::optional<std::uint16_t> host_port,
                                                                      bool was_already_running,
                                                                      bool just_found_running = false);

// GET, HEAD or OPTIONS outside /internal/: a failed forward of it may restart the sandbox.
bool is_restartable_request(const http::server::Request& request);

// An `Upgrade` header of exactly "websocket" (any case).
bool is_websocket_upgrade(const http::server::Request& request);

}  // namespace kel_ctrl::proxy
