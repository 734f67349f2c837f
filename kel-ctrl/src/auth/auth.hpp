#pragma once
// The user's stored credentials: token.json, the API key in .env, reading a JWT's expiry
// without verifying it, and the exchange of the API key for a fresh token at the auth server.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "result.hpp"
#include "utils/data_dir.hpp"

namespace kel_ctrl::api {
class SharedUserToken;
}  // namespace kel_ctrl::api

namespace kel_ctrl::auth {

using utils::DataDirSource;

// User JWTs count as expired this many seconds before their expiry.
inline constexpr std::uint64_t kValidityMarginSecs = 60;
// An exchange answer without a usable expiresIn.
inline constexpr std::uint64_t kDefaultExpiresInSecs = 86400;
// Every auth-server request gives up after this long.
inline constexpr std::chrono::seconds kAuthTimeout{30};

struct TokenData {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_at = 0;  // seconds since the Unix epoch
  std::string auth_server_url;   // without trailing slashes

  bool operator==(const TokenData&) const = default;
};

// Seconds since the Unix epoch by the wall clock; 0 before the epoch.
std::uint64_t now_secs();

// The data folder, created with its missing parents (0700 for folders made here).
Result<std::filesystem::path> ensure_tovu_directory(const DataDirSource& data_dir);

// token.json: written crash-safe, 0600; absent on any failure to read or parse.
std::string render_token(const TokenData& token);
std::optional<TokenData> parse_token(std::string_view text);
Result<void> save_token(const DataDirSource& data_dir, const TokenData& token);
std::optional<TokenData> load_stored_token(const DataDirSource& data_dir);

bool is_token_valid(const TokenData& token, std::uint64_t now = now_secs());
std::optional<std::uint64_t> jwt_unverified_exp_seconds(std::string_view token);
// Valid when the expiry is unreadable (an opaque token) or more than the margin away.
bool is_jwt_string_valid(std::string_view token, std::uint64_t now = now_secs());

// .env: the API key and the auth URL stored beside it.
struct StoredApiKey {
  std::string api_key;
  std::optional<std::string> auth_server_url;
  bool operator==(const StoredApiKey&) const = default;
};
std::optional<StoredApiKey> parse_env_file(std::string_view text);
std::optional<StoredApiKey> load_stored_api_key(const DataDirSource& data_dir);

// POST <auth>/api/api-keys/exchange {"apiKey": ...}.
boost::asio::awaitable<Result<TokenData>> exchange_api_key_for_token(std::string auth_url, std::string api_key);

// The current user JWT, shared by every holder (API state, heartbeat, network agent, shutdown).
// Copies share one value, the very lock the API state reads as its cloud bearer; it is held
// only while copying or replacing the string.
class SharedUserToken {
 public:
  explicit SharedUserToken(std::string token);
  std::string get() const;
  void set(std::string token);
  // For ApiState::with_cloud_bearer.
  const std::shared_ptr<api::SharedUserToken>& lock() const { return inner_; }

 private:
  std::shared_ptr<api::SharedUserToken> inner_;
};

}  // namespace kel_ctrl::auth
