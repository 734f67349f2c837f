// The API-key exchange at the auth server.
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/auth.hpp"
#include "http/client.hpp"
#include "utils/text.hpp"

namespace kel_ctrl::auth {

// Sends the key, then checks in turn the transport, the status, the JSON and the token fields,
// each failure having its own message. The trimmed base serves both the request and the returned
// auth_server_url, which keeps TokenData's rule of no trailing slashes.
boost::asio::awaitable<Result<TokenData>> exchange_api_key_for_token(std::string auth_url, std::string api_key) {
  const auto base = utils::trim_trailing_slashes(auth_url);
  http::Request req;
  req.method = "POST";
  req.url = base + "/api/api-keys/exchange";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = nlohmann::json{{"apiKey", api_key}}.dump();
  req.connect_timeout = kAuthTimeout;
  req.total_timeout = kAuthTimeout;
  auto sent = co_await http::send(std::move(req));
  if (!sent)
    co_return std::unexpected(
        AppError::internal_error(fmt::format("API key exchange request failed: {}", sent.error().message)));
  const auto& resp = *sent;
  // Tested before the general status check, so a refused key is reported as an invalid request and
  // not as an internal error.
  if (resp.status == 401) co_return std::unexpected(AppError::invalid_request("Invalid or expired API key"));
  if (!resp.success())
    co_return std::unexpected(AppError::internal_error(
        fmt::format("API key exchange failed ({}): {}", utils::status_text(resp.status), resp.body)));

  nlohmann::json body;
  std::optional<std::string> unreadable;
  try {
    body = nlohmann::json::parse(resp.body);
  } catch (const std::exception& e) {
    unreadable = e.what();
  }
  if (unreadable)
    co_return std::unexpected(
        AppError::internal_error(fmt::format("Failed to parse exchange response: {}", *unreadable)));
  const nlohmann::json* tokens = nullptr;
  // Each level is checked before it is indexed, since operator[] with a key throws on a value such
  // as a string or an array.
  if (body.is_object() && body.contains("data") && body["data"].is_object() && body["data"].contains("tokens"))
    tokens = &body["data"]["tokens"];
  if (!tokens) co_return std::unexpected(AppError::internal_error("Invalid exchange response format"));
  auto string_at = [&](const char* key) -> std::optional<std::string> {
    // tokens may be any JSON type; when it is not an object, the answer is reported as missing
    // accessToken.
    if (!tokens->is_object()) return std::nullopt;
    auto it = tokens->find(key);
    if (it == tokens->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto access = string_at("accessToken");
  if (!access) co_return std::unexpected(AppError::internal_error("Missing accessToken in response"));
  auto refresh = string_at("refreshToken");
  if (!refresh) co_return std::unexpected(AppError::internal_error("Missing refreshToken in response"));
  // The default stands when expiresIn is absent, negative, fractional or a string.
  std::uint64_t expires_in = kDefaultExpiresInSecs;
  if (tokens->is_object()) {
    auto it = tokens->find("expiresIn");
    if (it != tokens->end() && it->is_number_unsigned()) expires_in = it->get<std::uint64_t>();
  }
  auto now = now_secs();
  // The sum is capped at the maximum so that a huge lifetime cannot wrap into the past. At now =
  // 1000, a lifetime of 3600 gives 4600.
  auto expires_at = now > std::numeric_limits<std::uint64_t>::max() - expires_in ? std::numeric_limits<std::uint64_t>::max()
                                                                                 : now + expires_in;
  co_return TokenData{*access, *refresh, expires_at, base};
}

}  // namespace kel_ctrl::auth
