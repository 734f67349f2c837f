#pragma once
// The target of a sandbox's share link, kept in its stored record and given when a link is made.
#include <cstdint>
#include <optional>
#include <string>

#include "codec/reader.hpp"

namespace kel_ctrl::models {

struct LinkConfig {
  std::optional<std::string> file_path;   // file served through the link
  std::optional<std::string> mount_path;  // the mount in which that file lies
  std::optional<std::uint16_t> port;
  friend bool operator==(const LinkConfig&, const LinkConfig&) = default;
};

}  // namespace kel_ctrl::models

// Written with all three keys (absent ones as null); each key optional when read.
KEL_CODEC_DECLARE_RECORD(kel_ctrl::models::LinkConfig, "LinkConfig")
