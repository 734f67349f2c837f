#pragma once
// Text helpers for UTF-8 strings: white space in the Unicode sense, validity, lossy repair.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kel_ctrl::utils {

// The character that starts at `pos`: its code point and byte length. An invalid sequence is
// not valid, has code 0 and the length of its longest well-formed prefix (at least 1); at the
// end the length is 0.
struct Utf8Char {
  char32_t code = 0;
  std::size_t length = 0;
  bool valid = false;
};
Utf8Char decode_utf8_at(std::string_view text, std::size_t pos);

// Byte length of the Unicode white-space character that starts at `pos`, or 0 when the
// character there is not white space (or `pos` is at the end).
std::size_t unicode_space_length_at(std::string_view text, std::size_t pos);

// Byte length of the character that starts at `pos` (1 for an invalid byte); 0 at the end.
std::size_t utf8_char_length_at(std::string_view text, std::size_t pos);

std::string_view trim_unicode_space_start(std::string_view text);
std::string_view trim_unicode_space_end(std::string_view text);
std::string_view trim_unicode_space(std::string_view text);

bool is_valid_utf8(std::string_view text);
// The environment variable when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// What slugs and names need, without linking ICU.
// Decodes UTF-8; a malformed sequence reads as U+FFFD.
std::u32string decode_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t c);

// Full lower-casing, final sigma included (one character may become several).
std::string to_lowercase(std::string_view text);

// Alphabetic, or general category Nd, Nl, No.
bool is_alphanumeric(char32_t c);

}  // namespace kel_ctrl::utils
