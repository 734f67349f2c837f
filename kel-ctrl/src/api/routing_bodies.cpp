/*
 * Ties the stage ingress apply request to the record codec: the macro at the end registers a
 * static spec built on first use.
 */
#include "api/routing_bodies.hpp"

#include "codec/record.hpp"

namespace kel_ctrl::api {
namespace {

using codec::field;

const auto& ingress_spec() {
  using R = StageEu1IngressApplyRequest;
  // Field order is also array order, so reordering these breaks array senders.
  static const auto spec = codec::positional_record<R>(
      "StageEu1IngressApplyRequest", field("environment", &R::environment), field("publicHost", &R::public_host),
      field("mode", &R::mode), field("renderedConfigArchiveBase64", &R::rendered_config_archive_base64));
  return spec;
}

}  // namespace
}  // namespace kel_ctrl::api

KEL_CODEC_DEFINE_RECORD(kel_ctrl::api::StageEu1IngressApplyRequest, kel_ctrl::api::ingress_spec())
