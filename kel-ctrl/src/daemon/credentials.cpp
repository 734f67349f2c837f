/*
 * Finds a user JWT by trying sources from cheapest to most costly: the environment (at start-up
 * only), the token on disk, and last an exchange of the stored API key over the network.
 * resolve_user_token adds the environment step in front of refresh_user_token, which is also what
 * the heartbeat calls.
 */
#include "daemon/credentials.hpp"

#include <spdlog/spdlog.h>

#include "auth/auth.hpp"
#include "daemon/env.hpp"

namespace tovvmd {

using kel_ctrl::general::Error;
using kel_ctrl::general::fail;
using kel_ctrl::general::Result;

boost::asio::awaitable<Result<std::string>> refresh_user_token(kel_ctrl::utils::DataDirSource data_dir,
                                                               std::string auth_url) {
  namespace auth = kel_ctrl::auth;
  if (auto stored = auth::load_stored_token(data_dir); stored && auth::is_token_valid(*stored))
    co_return stored->access_token;
  auto key = auth::load_stored_api_key(data_dir);
  if (!key)
    co_return fail(
        "no cached user token at ~/.tovu/token.json and no API key in ~/.tovu/.env — run `tovvm login` first");
  // An auth URL stored with the key wins over the argument.
  auto base = key->auth_server_url.value_or(auth_url);
  auto token = co_await auth::exchange_api_key_for_token(std::move(base), key->api_key);
  if (!token) co_return fail("API key exchange failed: " + token.error().message());
  // Without the saved copy, a later refresh that finds no valid token on disk has to exchange the
  // key again.
  if (auto saved = auth::save_token(data_dir, *token); !saved)
    spdlog::warn("tovvmd: persist refreshed token failed: {}", saved.error().message());
  co_return token->access_token;
}

boost::asio::awaitable<Result<std::string>> resolve_user_token(kel_ctrl::utils::DataDirSource data_dir,
                                                               std::string auth_url) {
  // An expired or malformed value is passed over silently, and the stored credentials are tried
  // instead.
  if (auto env = env_var("TOVU_ACCESS_TOKEN"); env && !env->empty() && kel_ctrl::auth::is_jwt_string_valid(*env))
    co_return *env;
  auto token = co_await refresh_user_token(std::move(data_dir), std::move(auth_url));
  if (!token) co_return std::unexpected(std::move(token).error().context("resolving user JWT — run `tovvm login` first"));
  co_return token;
}

}  // namespace tovvmd
