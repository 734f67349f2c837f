// Mac guests through the wrapper: machine identifiers (the platform step is VmConfig's).
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "error.hpp"

namespace vzlink::macos {

// A fresh machine identifier's bytes, as the library writes them.
std::expected<std::vector<uint8_t>, error::AvfError> new_machine_identifier();

}  // namespace vzlink::macos
