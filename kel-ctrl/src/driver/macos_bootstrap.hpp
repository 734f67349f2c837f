#pragma once
// The bootstrap disc of a macOS guest: volume tovvm-bootstrap holding setup.sh, which turns on
// Remote Login, installs the daemon's key and reports the admin user back to the host.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "driver/apple_virt/owner_record.hpp"
#include "result.hpp"

namespace kel_ctrl::macos_bootstrap {

using driver::apple_virt::BootstrapRegistration;

std::string build_setup_script(std::string_view public_key, const std::optional<BootstrapRegistration>& registration);

// Rebuilds the disc at `iso_path` with hdiutil makehybrid; InternalError on failure.
Result<void> build_bootstrap_iso(std::string_view public_key, const std::filesystem::path& iso_path,
                                 const std::optional<BootstrapRegistration>& registration);

}  // namespace kel_ctrl::macos_bootstrap
