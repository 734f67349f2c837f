#pragma once
// ApiState: the settings and shared members every handler and layer of the API receives.
// Copies are cheap: settings are small strings, everything else is a shared handle.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "command_queue/dispatcher.hpp"
#include "proxy/port_proxies.hpp"
#include "sandbox/manager.hpp"

namespace kel_ctrl::api {

// The daemon's current user JWT, shared with the heartbeat that renews it. Holders copy the
// token and never keep it locked across a request.
class SharedUserToken {
 public:
  explicit SharedUserToken(std::string token = {}) : token_(std::move(token)) {}
  std::string get() const {
    std::lock_guard lock(mu_);
    return token_;
  }
  void set(std::string token) {
    std::lock_guard lock(mu_);
    token_ = std::move(token);
  }

 private:
  mutable std::mutex mu_;
  std::string token_;
};

struct ApiState {
  // Shared handles; the session registries, the port-proxy map and the database slots of later
  // subsystems join here too.
  std::optional<sandbox::SandboxManager> manager;
  std::shared_ptr<const command_queue::CommandDispatcher> dispatcher;
  proxy::PortProxies port_proxies = std::make_shared<proxy::PortProxyTasks>();

  std::optional<std::string> jwt_secret;        // JWT_SECRET, non-empty
  std::optional<std::string> jwt_audience;      // JWT_AUDIENCE, non-empty
  std::optional<std::string> internal_api_key;  // CLOUD_INTERNAL_API_KEY, else INTERNAL_API_KEY
  std::optional<std::string> api_hostname;      // API_HOSTNAME, kept even when empty
  std::string environment = "local";            // TOVU_ENV
  std::optional<std::string> auth_server_url;   // AUTH_SERVER_URL, non-empty
  std::optional<std::string> cloud_url;         // TOVU_CLOUD_URL, non-empty
  std::optional<std::string> backend_server_id;  // BACKEND_SERVER_ID, else "local-<port>"
  std::optional<std::string> traefik_dynamic_config_dir;
  std::shared_ptr<SharedUserToken> cloud_bearer;  // set by with_cloud_bearer only

  // Reads the API's environment once, logging the settings that are missing or enabled.
  static ApiState from_env(std::uint16_t port);

  ApiState with_cloud_bearer(std::shared_ptr<SharedUserToken> bearer) &&;

  bool jwt_configured() const { return jwt_secret && !jwt_secret->empty(); }
  bool internal_key_configured() const { return internal_api_key && !internal_api_key->empty(); }
};

// The environment value when the variable is present (empty included) and valid UTF-8.
std::optional<std::string> env_value(const char* name);
// Present and non-empty.
std::optional<std::string> env_non_empty(const char* name);
// CLOUD_INTERNAL_API_KEY when present (even empty), else INTERNAL_API_KEY; nullopt when
// neither is present. Callers treat an empty key as none.
std::optional<std::string> internal_key_from_env();

}  // namespace kel_ctrl::api
