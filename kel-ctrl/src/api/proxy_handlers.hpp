#pragma once
// Handlers of the routes that publish sandboxes: port proxies and exposure, share links,
// service routes for Traefik, and the reconciliation of network members.
#include <boost/asio/awaitable.hpp>

#include "api/request.hpp"
#include "api/state.hpp"
#include "http_response.hpp"

namespace kel_ctrl::api {

// Port proxies and exposure.
boost::asio::awaitable<HttpResponse> list_proxies(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> create_proxy(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> delete_proxy(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> expose_sandbox(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> unexpose_sandbox(ApiState state, Request& req);

// Share links: creation (protected) and serving (public).
boost::asio::awaitable<HttpResponse> create_link(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> handle_link_request(const ApiState& state, Request& req);
boost::asio::awaitable<HttpResponse> handle_link_request_with_path(const ApiState& state, Request& req);

// Traefik route files.
boost::asio::awaitable<HttpResponse> upsert_service_route(ApiState state, Request& req);

// Network members.
boost::asio::awaitable<HttpResponse> reconcile_network_membership(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> apply_stage_eu1_ingress(ApiState state, Request& req);

}  // namespace kel_ctrl::api
