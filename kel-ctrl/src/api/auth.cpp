/*
 * Decides whether a request to a protected route may go on, and answers the refusal itself when it
 * may not. With no credential configured, jwt_auth_middleware applies the local-caller checks;
 * otherwise it tries the bearer token as internal key, then as API key, then as JWT. An accepting
 * path ends by awaiting `next`, while a refusing one returns without calling it. decode_jwt_claim
 * stands apart: it checks no signature, so its result proves nothing about the caller.
 */
#include "api/auth.hpp"

#include <chrono>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "api/jwt.hpp"
#include "error.hpp"
#include "http/client.hpp"
#include "utils/text.hpp"

namespace kel_ctrl::api {
namespace {

HttpResponse refuse(std::string message) { return AppError::jwt_auth_error(std::move(message)).into_response(); }

// "host", "host:port", "[v6]" or "[v6]:port" -> host, or nullopt when malformed.
std::optional<std::string> host_of_authority(std::string_view authority) {
  // Brackets hold an IPv6 address, whose own colons must not be taken for the port mark. For
  // `[::1]:8080`, `close` is 4, the rest is `:8080` and the result is `::1`. The port text itself
  // is not checked.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    return std::string(authority.substr(1, close - 1));
  }
  // A second colon makes the split ambiguous, so an unbracketed `::1` gives nullopt. With no colon
  // at all, `colon` is npos and substr keeps the whole text.
  auto colon = authority.find(':');
  if (colon != std::string_view::npos && authority.find(':', colon + 1) != std::string_view::npos)
    return std::nullopt;
  return utils::lower_ascii(authority.substr(0, colon));
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(host), ec);
  return !ec && addr.is_loopback();
}

bool is_loopback_origin(std::string_view origin) {
  std::string o = utils::lower_ascii(origin);
  std::string_view rest;
  // `rest` is a view into `o`, so `o` must live until the host has been taken. An origin with
  // neither scheme, such as `null`, is not loopback.
  if (o.starts_with("http://")) rest = std::string_view(o).substr(7);
  else if (o.starts_with("https://")) rest = std::string_view(o).substr(8);
  else return false;
  auto host = host_of_authority(rest.substr(0, rest.find('/')));
  return host && is_loopback_host(*host);
}

bool is_under(std::string_view host, std::string_view domain) {
  if (domain.empty()) return false;
  std::string d = utils::lower_ascii(domain);
  // `host` must already be in lower case. Under `example.com` (11 characters), `a.example.com` has
  // a dot at index 13 - 11 - 1 = 1 and passes; `badexample.com` has a `d` at index 2 and fails,
  // although it ends with the domain.
  return host == d || (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.');
}

boost::asio::awaitable<HttpResponse> validate_api_key(const ApiState& state, Request& req, std::string token,
                                                      Next next) {
  if (!state.auth_server_url)
    co_return refuse("API key authentication requires AUTH_SERVER_URL to be configured");
  std::string base = *state.auth_server_url;
  while (base.ends_with('/')) base.pop_back();
  http::Request check{.method = "POST",
                      .url = base + "/api/api-keys/validate",
                      .headers = {{"Content-Type", "application/json"}},
                      .body = nlohmann::json{{"apiKey", token}}.dump(),
                      .max_response_bytes = 1u << 20};
  auto answer = co_await state.http_client->send(std::move(check));
  if (!answer) co_return refuse("Failed to validate API key: " + answer.error().message);
  // Only the status decides: the answer's body is not read, and `req.identity` stays empty.
  if (!answer->success()) co_return refuse("Invalid or expired API key");
  co_return co_await next(req);
}

}  // namespace

// Returns the refusal text, or nullopt when the request may go on. An absent header is no ground
// for refusal; a present one must pass its test.
std::optional<std::string> local_request_refusal(const Request& req, const std::optional<std::string>& api_hostname) {
  if (const std::string* origin = req.header("origin"); origin && !is_loopback_origin(*origin))
    return fmt::format("Origin {} may not use the local API", *origin);
  if (const std::string* host_header = req.header("host")) {
    auto host = host_of_authority(*host_header);
    bool allowed = host && (is_loopback_host(*host) || (api_hostname && is_under(*host, *api_hostname)));
    if (!allowed) return fmt::format("Host {} may not use the local API", *host_header);
  }
  return std::nullopt;
}

CallerIdentity identity_from_claims(const nlohmann::json& claims) {
  auto string_claim = [&](const char* name) -> std::optional<std::string> {
    auto it = claims.find(name);
    if (it == claims.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  CallerIdentity id;
  id.account_id = string_claim("accountId");
  id.user_id = string_claim("userId");
  if (!id.user_id) id.user_id = string_claim("sub");
  return id;
}

bool is_loopback_only_mode(const ApiState& state) {
  return !state.jwt_configured() && !state.internal_key_configured();
}

boost::asio::awaitable<HttpResponse> jwt_auth_middleware(const ApiState& state, Request& req, Next next) {
  // Cleared first, so that no earlier identity survives on the paths that set none.
  req.identity = {};
  if (is_loopback_only_mode(state)) {
    if (!req.peer.is_loopback()) co_return refuse("Only local clients may use this API without a configured credential");
    if (!req.peer.is_daemon_user_or_root()) co_return refuse("loopback client of another user");
    if (auto why = local_request_refusal(req, state.api_hostname)) {
      HttpResponse resp = json_response(403, nlohmann::json{{"error", *why}});
      co_return resp;
    }
    co_return co_await next(req);
  }
  const std::string* value = req.header("authorization");
  if (!value) co_return refuse("Authorization header is required");
  if (!is_visible_ascii(*value)) co_return refuse("Invalid Authorization header format");
  if (!value->starts_with("Bearer ")) co_return refuse("Authorization header must start with 'Bearer '");
  std::string token = value->substr(7);

  // Compared before the prefix test, so an internal key that happens to begin with kApiKeyPrefix
  // is matched here and not sent to the auth server.
  if (state.internal_key_configured() && constant_time_equals(token, *state.internal_api_key))
    co_return co_await next(req);
  if (std::string_view(token).starts_with(kApiKeyPrefix))
    co_return co_await validate_api_key(state, req, std::move(token), std::move(next));
  if (!state.jwt_configured()) co_return refuse("JWT validation failed: JWT authentication is not configured");

  auto claims = validate_hs256(token, {.secret = *state.jwt_secret,
                                       .audience = state.jwt_audience ? std::optional<std::string_view>(*state.jwt_audience)
                                                                      : std::nullopt,
                                       .now = unix_now()});
  if (!claims) co_return refuse("JWT validation failed: " + claims.error());
  req.identity = identity_from_claims(*claims);
  co_return co_await next(req);
}

std::optional<std::string> decode_jwt_claim(const HeaderList& headers, std::string_view name) {
  const std::string* value = find_header(headers, "authorization");
  if (!value || !is_visible_ascii(*value) || !value->starts_with("Bearer ")) return std::nullopt;
  std::string_view token = std::string_view(*value).substr(7);
  auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = token.find('.', first + 1);
  // Exactly two dots are required. For `a.b.c`, `first` is 1 and `second` is 3, so the payload is
  // the one character at index 2.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  auto payload = base64url_decode(token.substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  // With exceptions off, bad JSON yields a discarded value, which is_object rejects along with
  // arrays and scalars.
  auto doc = nlohmann::json::parse(*payload, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(std::string(name));
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace kel_ctrl::api
