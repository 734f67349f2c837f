#pragma once
// Handlers of the API core: health, capabilities and the auth-server pass-through.
#include "api/request.hpp"
#include "api/state.hpp"
#include "http_response.hpp"

#include <boost/asio/awaitable.hpp>

namespace kel_ctrl::api {

boost::asio::awaitable<HttpResponse> health_check(const ApiState& state, Request& req);
boost::asio::awaitable<HttpResponse> get_capabilities(ApiState state, Request& req);
// Forwards the request to AUTH_SERVER_URL and answers the auth server's answer unchanged.
boost::asio::awaitable<HttpResponse> proxy_to_auth(ApiState state, Request& req);

}  // namespace kel_ctrl::api
