#pragma once
// Bodies of the routes that set up routing into sandboxes and services: Traefik service routes
// and the stage ingress apply. Each also reads from an array of its members in order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/reader.hpp"
#include "proxy/service_routes.hpp"

namespace kel_ctrl::api {

// The service-route bodies are the proxy layer's own.
using ServiceRouteRequest = proxy::ServiceRouteRequest;
using UpsertServiceRouteRequest = proxy::UpsertServiceRouteRequest;

struct StageEu1IngressApplyRequest {
  std::string environment;
  std::string public_host;
  std::string mode;
  std::string rendered_config_archive_base64;
};

}  // namespace kel_ctrl::api

KEL_CODEC_DECLARE_RECORD(kel_ctrl::api::StageEu1IngressApplyRequest, "StageEu1IngressApplyRequest")
