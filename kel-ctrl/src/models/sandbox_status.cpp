/*
 * Translates sandbox statuses to and from text. One table serves both reading and writing, so the
 * two cannot drift apart; a second holds the debug names.
 */
#include "models/sandbox_status.hpp"

#include <array>

namespace kel_ctrl::models {
namespace {

// Rows must follow the enum's numeric order from 0, because written_form uses the value as an
// index.
constexpr std::array<codec::EnumName<SandboxStatus>, 5> kNames{{
    {"running", SandboxStatus::Running},
    {"ready", SandboxStatus::Ready},
    {"stopped", SandboxStatus::Stopped},
    {"paused", SandboxStatus::Paused},
    {"unknown", SandboxStatus::Unknown},
}};

// Same order rule as kNames; a value past the end makes at() throw.
constexpr std::array<std::string_view, 5> kDebugNames{"Running", "Ready", "Stopped", "Paused", "Unknown"};

}  // namespace

std::string_view written_form(SandboxStatus s) { return kNames.at(static_cast<std::size_t>(s)).name; }
std::string_view debug_name(SandboxStatus s) { return kDebugNames.at(static_cast<std::size_t>(s)); }

}  // namespace kel_ctrl::models

namespace kel_ctrl::codec {

Decoded<models::SandboxStatus> Codec<models::SandboxStatus>::read(const Node& n, Context& c) {
  return read_enum(n, c, expected, models::kNames);
}
std::string_view Codec<models::SandboxStatus>::text(models::SandboxStatus v) { return models::written_form(v); }

}  // namespace kel_ctrl::codec
