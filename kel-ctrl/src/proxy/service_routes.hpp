#pragma once
// Public routes of cloud services as Traefik dynamic configuration: one YAML file per service
// in the watched folder, created or replaced, never removed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/reader.hpp"
#include "result.hpp"

namespace kel_ctrl::proxy {

struct ServiceRouteRequest {
  std::string host;
  std::optional<std::string> path_prefix;
  std::optional<std::vector<std::string>> entry_points;
  std::optional<std::string> cert_resolver;
  std::optional<std::uint32_t> priority;
  bool strip_prefix = true;
  bool pass_host_header = false;
};

struct UpsertServiceRouteRequest {
  std::string service_id;
  std::string backend_url;
  std::optional<std::string> proxy_backend_url;
  ServiceRouteRequest route;
};

struct UpsertServiceRouteResponse {
  std::string service_id;
  std::string config_path;
  std::string backend_url;
  std::optional<std::string> proxy_subdomain;
};

struct ServiceRouteSettings {
  std::optional<std::filesystem::path> dynamic_config_dir;
  std::string public_proxy_domain;
};

// Trimmed; only a-z, 0-9 and '-' (InvalidRequest otherwise).
Result<std::string> sanitize_service_id(std::string_view text);

// (subdomain, path) when `url` is http(s)://<label>.[stage.]<public domain>[:port][/path].
std::optional<std::pair<std::string, std::string>> proxy_subdomain_and_path(std::string_view url,
                                                                            std::string_view public_domain);

// The route file's YAML text for the route name "tovu-service-<id>". Request values must already
// be checked.
std::string service_route_yaml(const std::string& service_id, const UpsertServiceRouteRequest& request,
                               const std::string& backend_url, const std::optional<std::string>& subdomain);

// Checks the request, then writes "tovu-service-<id>.yml" (file work on the blocking pool).
boost::asio::awaitable<Result<UpsertServiceRouteResponse>> upsert_service_route_inner(
    ServiceRouteSettings settings, UpsertServiceRouteRequest request);

}  // namespace kel_ctrl::proxy

KEL_CODEC_DECLARE_RECORD(kel_ctrl::proxy::ServiceRouteRequest, "ServiceRouteRequest")
KEL_CODEC_DECLARE_RECORD(kel_ctrl::proxy::UpsertServiceRouteRequest, "UpsertServiceRouteRequest")
