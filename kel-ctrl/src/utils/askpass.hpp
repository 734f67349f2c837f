#pragma once
// The askpass helper that hands the guest login password to a password ssh login.
#include <filesystem>
#include <string>
#include <string_view>

#include "result.hpp"

namespace kel_ctrl::utils {

// The helper prints the value of this variable; set it only in the environment of the ssh
// child that uses the helper. The password itself never reaches the disk.
inline constexpr std::string_view kAskpassPasswordEnv = "TOVU_ASKPASS_PASSWORD";

// The guest login password: TOVU_GUEST_PASSWORD, else the guest images' built-in default.
// Never log it.
std::string guest_login_password();

// Writes `.tovu_askpass` (mode 0700) into the private folder `tovu-askpass-<uid>` (mode 0700)
// of the temporary directory (TMPDIR, else the system default) and gives its path. The file is
// replaced atomically, so concurrent callers always find a whole helper. Fails when the folder
// is not this user's own private directory, because a helper placed there by someone else
// would receive the password.
Result<std::filesystem::path> write_askpass_script();

}  // namespace kel_ctrl::utils
