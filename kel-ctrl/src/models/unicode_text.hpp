#pragma once
// The bits of Unicode text handling the models need, without linking ICU.
#include <string>
#include <string_view>

namespace kel_ctrl::models::unicode {

// Decodes UTF-8; a malformed sequence reads as U+FFFD.
std::u32string decode_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t c);

// Full lower-casing, final sigma included (one character may become several).
std::string to_lowercase(std::string_view text);

// Alphabetic, or general category Nd, Nl, No.
bool is_alphanumeric(char32_t c);

}  // namespace kel_ctrl::models::unicode
