#pragma once
// The state a sandbox is reported in.
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "codec/reader.hpp"

namespace kel_ctrl::models {

// Written "running", "ready", "stopped", "paused", "unknown" (read case-sensitively).
enum class SandboxStatus : std::uint8_t { Running, Ready, Stopped, Paused, Unknown };
std::string_view written_form(SandboxStatus s);
std::string_view debug_name(SandboxStatus s);  // "Running", ...

}  // namespace kel_ctrl::models

KEL_CODEC_DECLARE_ENUM(kel_ctrl::models::SandboxStatus, "SandboxStatus")

// `{}` prints the written form.
template <>
struct fmt::formatter<kel_ctrl::models::SandboxStatus> : fmt::formatter<std::string_view> {
  auto format(kel_ctrl::models::SandboxStatus v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kel_ctrl::models::written_form(v), ctx);
  }
};
