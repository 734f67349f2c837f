/*
 * Gives the codec the LinkConfig spec, built once on first use; its field order is also the order
 * of values when a record is read from an array.
 */
#include "models/link_config.hpp"

#include "codec/record.hpp"

namespace kel_ctrl::models {
namespace {

const auto& link_config_spec() {
  using codec::field;
  static const auto spec = codec::positional_record<LinkConfig>("LinkConfig", field("file_path", &LinkConfig::file_path),
                                                     field("mount_path", &LinkConfig::mount_path),
                                                     field("port", &LinkConfig::port));
  return spec;
}

}  // namespace
}  // namespace kel_ctrl::models

KEL_CODEC_DEFINE_RECORD(kel_ctrl::models::LinkConfig, kel_ctrl::models::link_config_spec())
