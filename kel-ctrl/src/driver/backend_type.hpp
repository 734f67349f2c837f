#pragma once
// Back-end kinds and network policies. A kind has four textual faces that do not all agree:
// display text, debug name, written form (JSON/YAML) and the names `from_str` accepts.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "codec/reader.hpp"

namespace kel_ctrl::driver {

// Declaration order is the registration order and the index buffered readers accept.
enum class BackendType : std::uint8_t {
  Msb,
  Wasix,
  WasiP2,
  Docker,
  AppleVf,
  AppleVirt,
  SandboxExec,
  Libvirt,
  Firecracker,
  FirecrackerContainerd,
  Kvm,
};
inline constexpr std::size_t kBackendTypeCount = 11;

std::string_view display_text(BackendType t);  // "sandbox_exec" for SandboxExec
std::string_view debug_name(BackendType t);    // "SandboxExec"
std::string_view written_form(BackendType t);  // "sandboxexec" for SandboxExec

// Free text (KEL_BACKENDS): lower-cased, then matched against the accepted names;
// "unknown backend: <text as given>" otherwise.
std::expected<BackendType, std::string> from_str(std::string_view text);

enum class NetworkPolicy : std::uint8_t { Isolated, Shared };
std::string_view written_form(NetworkPolicy p);

}  // namespace kel_ctrl::driver

KEL_CODEC_DECLARE_ENUM(kel_ctrl::driver::BackendType, "BackendType")
KEL_CODEC_DECLARE_ENUM(kel_ctrl::driver::NetworkPolicy, "NetworkPolicy")

// `{}` prints the display text.
template <>
struct fmt::formatter<kel_ctrl::driver::BackendType> : fmt::formatter<std::string_view> {
  auto format(kel_ctrl::driver::BackendType v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kel_ctrl::driver::display_text(v), ctx);
  }
};

template <>
struct fmt::formatter<kel_ctrl::driver::NetworkPolicy> : fmt::formatter<std::string_view> {
  auto format(kel_ctrl::driver::NetworkPolicy v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kel_ctrl::driver::written_form(v), ctx);
  }
};
