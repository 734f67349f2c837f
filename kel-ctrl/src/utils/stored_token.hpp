#pragma once
// The user's access token as the daemon last stored it in `token.json`.
#include <optional>
#include <string>

namespace kel_ctrl::utils {

// The `access_token` string of <data dir>/token.json; none on any failure. Expiry is not
// checked here.
std::optional<std::string> load_stored_access_token();

}  // namespace kel_ctrl::utils
