#pragma once
// PATCH /sandboxes/:id: the settings update, then a port proxy for each listed port without one.
#include <boost/asio/awaitable.hpp>

#include "api/request.hpp"
#include "api/state.hpp"
#include "http_response.hpp"

namespace kel_ctrl::api {

boost::asio::awaitable<HttpResponse> update_sandbox(ApiState state, Request& req);

}  // namespace kel_ctrl::api
