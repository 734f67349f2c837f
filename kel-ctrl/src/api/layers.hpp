#pragma once
// The layers every request passes, outermost first: request id, trace id, request-id
// propagation, CORS, the sandbox-subdomain layer, then authentication on protected routes.
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/request.hpp"
#include "api/state.hpp"
#include "http_response.hpp"

namespace kel_ctrl::api {

using Next = std::function<boost::asio::awaitable<HttpResponse>(Request&)>;

inline constexpr std::size_t kTraceBodyCap = 65'536;

// A fresh version 4 UUID, lower-case and hyphenated.
std::string new_request_id();

// Gives a request without x-request-id a new one; one that has it keeps it.
void ensure_request_id(Request& req);

// Adds `trace_id` (the request's x-request-id) to JSON error bodies of status 400..599.
boost::asio::awaitable<HttpResponse> inject_trace_id_middleware(Request& req, Next next);

// Copies the request's x-request-id onto a response that has none of its own.
boost::asio::awaitable<HttpResponse> propagate_request_id_middleware(Request& req, Next next);

// Fully permissive CORS; answers every OPTIONS request itself.
boost::asio::awaitable<HttpResponse> cors_middleware(Request& req, Next next);

// Serves requests addressed to a sandbox subdomain; every other request goes on unchanged.
boost::asio::awaitable<HttpResponse> subdomain_proxy_middleware(const ApiState& state, Request& req, Next next);

// `value` written compactly with object keys in byte order, typed application/json.
HttpResponse json_response(unsigned status, const nlohmann::json& value);

// Drops every header of that name and, when given, sets one value.
void set_response_header(HttpResponse& resp, std::string_view name, std::optional<std::string> value);

}  // namespace kel_ctrl::api
