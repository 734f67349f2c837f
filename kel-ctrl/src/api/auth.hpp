#pragma once
// Bearer authentication of the protected routes and unverified claim reading.
#include <optional>
#include <string>
#include <string_view>

#include "api/layers.hpp"

namespace kel_ctrl::api {

// Marks the tokens that the auth server validates as API keys.
inline constexpr std::string_view kApiKeyPrefix = "tovu_key_";

// Accepts the internal key, an API key the auth server validates, or an HS256 JWT; with no
// JWT secret and no internal key, only local callers of the daemon's user or root. An accepted JWT's claims become
// `req.identity`; no other credential gives an identity.
boost::asio::awaitable<HttpResponse> jwt_auth_middleware(const ApiState& state, Request& req, Next next);

// Neither a JWT secret nor an internal key: only the daemon's own user (or root) on this host
// is served, and no credential is read.
bool is_loopback_only_mode(const ApiState& state);

// One string claim of the request's bearer JWT, read without any verification.
std::optional<std::string> decode_jwt_claim(const HeaderList& headers, std::string_view name);

// The identity of verified claims: `accountId`, and `userId` else `sub` (string claims only).
CallerIdentity identity_from_claims(const nlohmann::json& claims);

// With no credential configured, browsers must not drive the API: an Origin that is not a
// loopback origin, or a Host that is neither loopback nor under `api_hostname`, is refused.
std::optional<std::string> local_request_refusal(const Request& req, const std::optional<std::string>& api_hostname);

}  // namespace kel_ctrl::api
