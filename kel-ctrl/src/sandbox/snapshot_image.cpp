/*
 * Describes the four fields of a SnapshotImageResult to the codec once, for the record definition
 * at the end to use.
 */
#include "sandbox/snapshot_image.hpp"

#include "codec/record.hpp"

namespace kel_ctrl::sandbox {
namespace {

const auto& snapshot_image_spec() {
  using codec::field;
  // Built on the first call; being static, it outlives every reference returned.
  static const auto spec = codec::record<SnapshotImageResult>(
      "SnapshotImageResult", field("name", &SnapshotImageResult::name), field("path", &SnapshotImageResult::path),
      field("size_bytes", &SnapshotImageResult::size_bytes),
      field("backend_type", &SnapshotImageResult::backend_type));
  return spec;
}

}  // namespace
}  // namespace kel_ctrl::sandbox

KEL_CODEC_DEFINE_RECORD(kel_ctrl::sandbox::SnapshotImageResult, kel_ctrl::sandbox::snapshot_image_spec())
