#pragma once
// Cleaning the standard-error text of an ssh run.
#include <string>
#include <string_view>

namespace kel_ctrl::utils {

// The text without ssh's notices of learnt host keys ("Warning: Permanently added ...") and
// of closed connections ("Connection to ... closed."); kept lines unchanged, joined by "\n",
// no final line feed.
std::string filter_ssh_stderr(std::string_view stderr_text);

}  // namespace kel_ctrl::utils
