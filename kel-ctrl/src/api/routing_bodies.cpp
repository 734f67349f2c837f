#include "api/routing_bodies.hpp"

#include "codec/record.hpp"

namespace kel_ctrl::api {
namespace {

using codec::field;

const auto& service_route_spec() {
  using R = ServiceRouteRequest;
  static const auto spec = codec::positional_record<R>(
      "ServiceRouteRequest", field("host", &R::host), field("pathPrefix", &R::path_prefix),
      field("entryPoints", &R::entry_points), field("certResolver", &R::cert_resolver),
      field("priority", &R::priority), field("stripPrefix", &R::strip_prefix).or_value(true),
      field("passHostHeader", &R::pass_host_header).or_value(false));
  return spec;
}

const auto& upsert_spec() {
  using R = UpsertServiceRouteRequest;
  static const auto spec = codec::positional_record<R>(
      "UpsertServiceRouteRequest", field("serviceId", &R::service_id), field("backendUrl", &R::backend_url),
      field("proxyBackendUrl", &R::proxy_backend_url), field("route", &R::route));
  return spec;
}

const auto& ingress_spec() {
  using R = StageEu1IngressApplyRequest;
  static const auto spec = codec::positional_record<R>(
      "StageEu1IngressApplyRequest", field("environment", &R::environment), field("publicHost", &R::public_host),
      field("mode", &R::mode), field("renderedConfigArchiveBase64", &R::rendered_config_archive_base64));
  return spec;
}

}  // namespace
}  // namespace kel_ctrl::api

KEL_CODEC_DEFINE_RECORD(kel_ctrl::api::ServiceRouteRequest, kel_ctrl::api::service_route_spec())
KEL_CODEC_DEFINE_RECORD(kel_ctrl::api::UpsertServiceRouteRequest, kel_ctrl::api::upsert_spec())
KEL_CODEC_DEFINE_RECORD(kel_ctrl::api::StageEu1IngressApplyRequest, kel_ctrl::api::ingress_spec())
