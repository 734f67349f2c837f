#pragma once
// Texts shown as quoted literals in messages: paths and ids "in double quotes".
#include <string>
#include <string_view>

namespace kel_ctrl::utils {

// The text between double quotes, with quotes, backslashes and control characters escaped by a
// backslash (\n, \r, \t, \0, \u{1b}) and bytes that are not UTF-8 as \xNN.
std::string debug_quoted(std::string_view text);

}  // namespace kel_ctrl::utils
