/*
 * Builds a quoted, escaped form of a text by walking it one UTF-8 character at a time.
 */
#include "utils/debug_quote.hpp"

#include <fmt/format.h>

#include "utils/unicode_text.hpp"

namespace kel_ctrl::utils {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t len = utf8_char_length_at(text, pos);
    const auto c = static_cast<unsigned char>(text[pos]);
    // A length of 1 at a byte of 0x80 or above marks a byte that starts no valid character, so
    // 0xff becomes \xff.
    if (len == 1 && c >= 0x80) {
      out += fmt::format("\\x{:02x}", c);
    } else if (len > 1) {
      out.append(text.substr(pos, len));
    } else {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
          else out += char(c);
      }
    }
    pos += len;
  }
  return out + '"';
}

}  // namespace kel_ctrl::utils
