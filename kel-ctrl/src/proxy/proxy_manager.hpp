#pragma once
// ProxyManager: forwarding into the apps that run in sandboxes, plain HTTP and WebSocket, and
// serving one file of a sandbox mount for a file share link. It holds no state: every call
// gets the manager, the shared forwarding client and the target from its caller.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/server_request.hpp"
#include "error.hpp"
#include "http/forward_client.hpp"
#include "http_response.hpp"
#include "models/link_config.hpp"
#include "proxy/routing_settings.hpp"
#include "result.hpp"
#include "sandbox/manager.hpp"

namespace kel_ctrl::proxy {

inline constexpr std::size_t kMaxProxyBody = 52'428'800;
inline constexpr int kForwardAttempts = 3;

// A failed forward, with what the caller needs to decide how to answer.
struct ForwardFailure {
  AppError error;
  // Something was sent towards the app (a failure before that, such as an unreadable body or
  // a bad method, must not be blamed on the sandbox).
  bool app_contacted = false;
  // The last attempt found no connection to the app.
  bool connect_failure = false;
  // The request body that was read, so that the request can be sent again.
  std::string body;
};

struct ProxyManager {
  // Forwards one request to `ip` (looked up when absent) and `port`. The body is read here,
  // at most 50 MiB. 400..599 answers come back buffered, every other one streamed.
  static boost::asio::awaitable<std::expected<HttpResponse, ForwardFailure>> forward(
      sandbox::SandboxManager& manager, std::string sandbox_id, std::uint16_t port, http::server::Request& request,
      http::ForwardClient& client, std::optional<std::string> ip, ForwardWaits waits);

  // The same with the usual waits, failures as their ProxyError.
  static boost::asio::awaitable<Result<HttpResponse>> proxy_to_sandbox(sandbox::SandboxManager& manager,
                                                                       std::string sandbox_id, std::uint16_t port,
                                                                       http::server::Request& request,
                                                                       http::ForwardClient& client,
                                                                       std::optional<std::string> ip);

  // One file of a mount, typed by its name's ending.
  static boost::asio::awaitable<Result<HttpResponse>> serve_file_from_sandbox(sandbox::SandboxManager& manager,
                                                                              std::string sandbox_id,
                                                                              models::LinkConfig config);

  // Opens the WebSocket connection to the app with the client's own key and offers; only when
  // the app accepted, the 101 for the client, whose connection is then relayed to the app.
  static boost::asio::awaitable<Result<HttpResponse>> proxy_websocket_to_sandbox(
      std::string sandbox_id, std::string ip, std::uint16_t port, http::server::Request& request,
      std::chrono::milliseconds connect_timeout);
};

// The failure class of an attempt, as the log lines and the error message name it.
std::string failure_class(const http::ForwardError& error);

// The content type of a served file by its name's ending.
std::string_view served_file_content_type(std::string_view path);

// True for the headers whose values never reach a log line.
bool is_secret_header(std::string_view name);

}  // namespace kel_ctrl::proxy
