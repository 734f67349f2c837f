#pragma once
// Bodies of the routes that set up routing into sandboxes and services: Traefik service routes
// and the stage ingress apply. Each also reads from an array of its members in order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/reader.hpp"

namespace kel_ctrl::api {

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

struct StageEu1IngressApplyRequest {
  std::string environment;
  std::string public_host;
  std::string mode;
  std::string rendered_config_archive_base64;
};

}  // namespace kel_ctrl::api

KEL_CODEC_DECLARE_RECORD(kel_ctrl::api::ServiceRouteRequest, "ServiceRouteRequest")
KEL_CODEC_DECLARE_RECORD(kel_ctrl::api::UpsertServiceRouteRequest, "UpsertServiceRouteRequest")
KEL_CODEC_DECLARE_RECORD(kel_ctrl::api::StageEu1IngressApplyRequest, "StageEu1IngressApplyRequest")
