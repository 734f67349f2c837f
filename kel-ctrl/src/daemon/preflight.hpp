#pragma once
// Start-up facilities: the log sink and the check that this executable may run VMs.
#include <filesystem>
#include <string>

#include "general_error.hpp"

namespace tovvmd {

inline constexpr const char* kVirtualizationEntitlement = "com.apple.security.virtualization";

// Installs the process log sink on standard output (level from the filter variable, info by
// default). A second call is a programming error and aborts.
void init_logging();

// The user-facing message for an executable without the entitlement.
std::string missing_entitlement_message(const std::filesystem::path& exe);

// Asks `codesign -d --entitlements - <exe>` and looks for the entitlement in its output.
kel_ctrl::general::Result<void> check_entitlements(const std::filesystem::path& exe);

// The same for the running executable.
kel_ctrl::general::Result<void> preflight_macos_entitlements();

}  // namespace tovvmd
