#include "api/state.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace kel_ctrl::api {

namespace {

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : c & (0x7f >> n);
    for (std::size_t k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  // A value that is not valid UTF-8 counts as unset.
  if (!v || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_non_empty(const char* name) {
  auto v = env_value(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::optional<std::string> internal_key_from_env() {
  if (auto cloud = env_value("CLOUD_INTERNAL_API_KEY")) return cloud;
  return env_value("INTERNAL_API_KEY");
}

ApiState ApiState::from_env(std::uint16_t port) {
  ApiState s;
  s.jwt_secret = env_non_empty("JWT_SECRET");
  if (!s.jwt_secret) spdlog::warn("JWT_SECRET not set - JWT authentication will be disabled");
  s.jwt_audience = env_non_empty("JWT_AUDIENCE");
  if (auto key = internal_key_from_env(); key && !key->empty()) s.internal_api_key = std::move(key);
  s.api_hostname = env_value("API_HOSTNAME");
  if (!s.api_hostname) spdlog::warn("API_HOSTNAME not set - subdomain proxy feature will be disabled");
  if (auto env = env_value("TOVU_ENV")) s.environment = *env;
  s.auth_server_url = env_non_empty("AUTH_SERVER_URL");
  if (s.auth_server_url) spdlog::info("Auth proxy enabled: /api/auth and /api/api-keys will proxy to AUTH_SERVER_URL");
  s.cloud_url = env_non_empty("TOVU_CLOUD_URL");
  if (s.cloud_url) spdlog::info("Cloud sync enabled: proxy endpoints will be synced to TOVU_CLOUD_URL");
  s.backend_server_id = env_non_empty("BACKEND_SERVER_ID");
  if (!s.backend_server_id) s.backend_server_id = fmt::format("local-{}", port);
  // The first variable present wins; an empty one hides the later ones.
  for (const char* name : {"TOVVM_TRAEFIK_DYNAMIC_CONFIG_DIR", "BACKEND_TRAEFIK_DYNAMIC_CONFIG_DIR",
                           "TRAEFIK_DYNAMIC_CONFIG_DIR"}) {
    if (auto dir = env_value(name)) {
      if (!dir->empty()) s.traefik_dynamic_config_dir = std::move(dir);
      break;
    }
  }
  return s;
}

ApiState ApiState::with_cloud_bearer(std::shared_ptr<SharedUserToken> bearer) && {
  cloud_bearer = std::move(bearer);
  return std::move(*this);
}

}  // namespace kel_ctrl::api
