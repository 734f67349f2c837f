#pragma once
// Random (version 4) UUIDs in their canonical lower-case text form.
#include <string>

namespace kel_ctrl::utils {

std::string new_uuid_v4();

}  // namespace kel_ctrl::utils
