/*
 * Decodes UTF-8 strictly, one sequence at a time, so that text from the C library can be repaired
 * or merely checked. Repair and check walk the bytes with the same decoder and differ only in what
 * they do when it answers 0.
 */
#include "ffi.hpp"

#include <cstdint>

namespace vzlink::ffi {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t sequence_length(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values above U+10FFFF can have well-formed bytes and still be
  // invalid: C0 80 decodes to 0, which is below 0x80.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t n = sequence_length(bytes, i);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      // Only one byte is skipped, so a cut-off sequence such as E2 82 at the end gives two
      // replacement characters.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

bool is_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t n = sequence_length(bytes, i);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string last_error_message() {
  const char* s = avf_last_error();
  return s ? utf8_lossy(s) : std::string();
}

}  // namespace vzlink::ffi
