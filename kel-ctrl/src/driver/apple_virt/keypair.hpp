#pragma once
// The Apple VM back end's writer of the daemon's SSH key pair (the same files and lock as
// ssh_identity::ensure_keypair, comment tovvm@local).
#include <filesystem>
#include <string>

#include "result.hpp"

namespace kel_ctrl::driver::apple_virt {

// The public key, trimmed; InternalError on failure.
Result<std::string> ensure_keypair();

}  // namespace kel_ctrl::driver::apple_virt
