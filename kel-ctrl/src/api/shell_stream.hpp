#pragma once
// The shell-stream WebSocket route.
#include <boost/asio/awaitable.hpp>

#include "api/request.hpp"
#include "api/state.hpp"
#include "http_response.hpp"

namespace kel_ctrl::api {

// 400 for a request that is not a WebSocket upgrade (before the sandbox is touched); the
// AppError of ensure_running; else 101 and the connection goes to the shell-stream registry.
boost::asio::awaitable<HttpResponse> shell_stream_ws(ApiState state, Request& req);

}  // namespace kel_ctrl::api
