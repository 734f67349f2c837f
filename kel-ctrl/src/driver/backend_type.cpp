/*
 * Translates back-end kinds and network policies to and from text through constant tables. Going
 * out, an enum value is the index of a row; coming in, a name list is searched, and its entries
 * carry the value. Records and free text have separate lists that are not interchangeable:
 * "sandboxexec" is a record name that from_str refuses, while "sandbox_exec" is the reverse.
 */
#include "driver/backend_type.hpp"

#include <array>

#include "utils/unicode_text.hpp"

namespace kel_ctrl::driver {
namespace {

using B = BackendType;
using codec::EnumName;

struct Faces {
  std::string_view display;
  std::string_view debug;
  std::string_view written;
};

// Row n belongs to the enumerator with value n, so rows must stay in declaration order:
// SandboxExec is 6 and finds the seventh row. A swapped row still compiles and misnames two kinds.
// Each written form must also be in kReaderNames, or a record could not be read back.
constexpr std::array<Faces, kBackendTypeCount> kFaces{{
    {"msb", "Msb", "msb"},
    {"wasix", "Wasix", "wasix"},
    {"wasip2", "WasiP2", "wasip2"},
    {"docker", "Docker", "docker"},
    {"apple_container", "AppleVf", "apple_container"},
    {"apple_virt", "AppleVirt", "apple_virt"},
    {"sandbox_exec", "SandboxExec", "sandboxexec"},
    {"libvirt", "Libvirt", "libvirt"},
    {"firecracker", "Firecracker", "firecracker"},
    {"firecracker_containerd", "FirecrackerContainerd", "firecracker_containerd"},
    {"kvm", "Kvm", "kvm"},
}};

// Record readers: exact names, in the order an unknown-variant refusal lists them.
constexpr std::array<EnumName<B>, 16> kReaderNames{{
    {"msb", B::Msb},
    {"wasix", B::Wasix},
    {"wasip2", B::WasiP2},
    {"docker", B::Docker},
    {"apple-container", B::AppleVf},
    {"apple-vf", B::AppleVf},
    {"apple_container", B::AppleVf},
    {"apple_vf", B::AppleVf},
    {"applevf", B::AppleVf},
    {"apple_virt", B::AppleVirt},
    {"sandboxexec", B::SandboxExec},
    {"libvirt", B::Libvirt},
    {"firecracker", B::Firecracker},
    {"firecracker-containerd", B::FirecrackerContainerd},
    {"firecracker_containerd", B::FirecrackerContainerd},
    {"kvm", B::Kvm},
}};

// Entries must be lower-case, because from_str lower-cases its input before comparing; an entry
// with a capital would never match.
constexpr std::array<EnumName<B>, 20> kFromStrNames{{
    {"msb", B::Msb},
    {"wasix", B::Wasix},
    {"wasip2", B::WasiP2},
    {"wasi-p2", B::WasiP2},
    {"wasi_p2", B::WasiP2},
    {"docker", B::Docker},
    {"apple_container", B::AppleVf},
    {"apple-container", B::AppleVf},
    {"apple_vf", B::AppleVf},
    {"apple-vf", B::AppleVf},
    {"apple_virt", B::AppleVirt},
    {"apple-virt", B::AppleVirt},
    {"apple_virtualization", B::AppleVirt},
    {"sandbox_exec", B::SandboxExec},
    {"sandbox-exec", B::SandboxExec},
    {"libvirt", B::Libvirt},
    {"firecracker", B::Firecracker},
    {"firecracker_containerd", B::FirecrackerContainerd},
    {"firecracker-containerd", B::FirecrackerContainerd},
    {"kvm", B::Kvm},
}};

// Used in both directions, by index in written_form and by name in the reader, so the order must
// follow the enum.
constexpr std::array<EnumName<NetworkPolicy>, 2> kPolicyNames{{
    {"isolated", NetworkPolicy::Isolated},
    {"shared", NetworkPolicy::Shared},
}};

// The bounds-checked at() throws std::out_of_range for a value cast from outside the enum instead
// of reading past the table.
const Faces& faces(B t) { return kFaces.at(static_cast<std::size_t>(t)); }

}  // namespace

std::string_view display_text(BackendType t) { return faces(t).display; }
std::string_view debug_name(BackendType t) { return faces(t).debug; }
std::string_view written_form(BackendType t) { return faces(t).written; }

std::expected<BackendType, std::string> from_str(std::string_view text) {
  std::string lower = utils::to_lowercase(text);
  for (const auto& n : kFromStrNames)
    if (n.name == lower) return n.value;
  // Quotes the caller's spelling, not the lower-cased copy that was compared.
  return std::unexpected(fmt::format("unknown backend: {}", text));
}

std::string_view written_form(NetworkPolicy p) { return kPolicyNames.at(static_cast<std::size_t>(p)).name; }

}  // namespace kel_ctrl::driver

namespace kel_ctrl::codec {

using kel_ctrl::driver::BackendType;
using kel_ctrl::driver::NetworkPolicy;

Decoded<BackendType> Codec<BackendType>::read(const Node& n, Context& c) {
  return read_enum(n, c, expected, kel_ctrl::driver::kReaderNames);
}
// Reading takes several spellings but writing gives one: a record holding "apple-vf" is written
// back as "apple_container".
std::string_view Codec<BackendType>::text(BackendType v) { return kel_ctrl::driver::written_form(v); }

Decoded<NetworkPolicy> Codec<NetworkPolicy>::read(const Node& n, Context& c) {
  return read_enum(n, c, expected, kel_ctrl::driver::kPolicyNames);
}
std::string_view Codec<NetworkPolicy>::text(NetworkPolicy v) { return kel_ctrl::driver::written_form(v); }

}  // namespace kel_ctrl::codec
