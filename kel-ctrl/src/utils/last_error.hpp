#pragma once
// The errno of the system call that just failed, as an error code.
#include <cerrno>
#include <system_error>

namespace kel_ctrl::utils {

inline std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace kel_ctrl::utils
