#pragma once
// The answer of the snapshot-to-image route: the image file made from a sandbox.
#include <cstdint>
#include <string>

#include "codec/reader.hpp"
#include "driver/backend_type.hpp"

namespace kel_ctrl::sandbox {

struct SnapshotImageResult {
  std::string name;  // as the route was given it
  std::string path;  // where the image file was written
  std::uint64_t size_bytes = 0;
  driver::BackendType backend_type{};  // of the snapshotted sandbox
  friend bool operator==(const SnapshotImageResult&, const SnapshotImageResult&) = default;
};

}  // namespace kel_ctrl::sandbox

KEL_CODEC_DECLARE_RECORD(kel_ctrl::sandbox::SnapshotImageResult, "SnapshotImageResult")
