#pragma once
// Shared enums of the sandbox records and bodies, with their written and log forms.
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "codec/reader.hpp"

namespace kel_ctrl::models {

// Written "shell", "python", "node"; also read from "javascript", "js", "nodejs".
enum class SandboxType : std::uint8_t { Shell, Python, Node };
std::string_view written_form(SandboxType t);
std::string_view debug_name(SandboxType t);  // "Shell", "Python", "Node"

enum class SizeClass : std::uint8_t { Micro, Mini, Small, Medium, Large };
std::string_view written_form(SizeClass s);  // also its display form

enum class LogLevel : std::uint8_t { Debug, Info, Warning, Error };
std::string_view written_form(LogLevel l);

enum class LogSource : std::uint8_t { Stdout, Stderr };
std::string_view written_form(LogSource s);

}  // namespace kel_ctrl::models

KEL_CODEC_DECLARE_ENUM(kel_ctrl::models::SandboxType, "SandboxType")
KEL_CODEC_DECLARE_ENUM(kel_ctrl::models::SizeClass, "SizeClass")
KEL_CODEC_DECLARE_ENUM(kel_ctrl::models::LogLevel, "LogLevel")
KEL_CODEC_DECLARE_ENUM(kel_ctrl::models::LogSource, "LogSource")

// `{}` prints the written form (the display form of SizeClass); SandboxType's log lines use
// debug_name().
template <>
struct fmt::formatter<kel_ctrl::models::SizeClass> : fmt::formatter<std::string_view> {
  auto format(kel_ctrl::models::SizeClass v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kel_ctrl::models::written_form(v), ctx);
  }
};
