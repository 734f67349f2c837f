/*
 * Reads UTF-8 one character at a time and builds trimming, checking, repair and lower-casing on
 * that. decode_at does the decoding; the forward loops advance by the length it reports, which is
 * at least 1 before the end of the text, so malformed bytes cannot stall them. The trim functions
 * return views into the caller's text. to_lowercase decodes the whole text, maps each code point
 * and encodes it again with append_utf8. Character classes are tested in code for ASCII and by
 * binary search in the Unicode tables for the rest.
 */
#include "utils/unicode_text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "utils/unicode_tables.hpp"

namespace kel_ctrl::utils {
namespace {

Utf8Char decode_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return {};
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  // Bounds for the next continuation byte. The lead byte narrows them for the second byte only: E0
  // and F0 to refuse overlong forms, F4 to stay within U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  char32_t code = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2, code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3, code = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4, code = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte, C0, C1 or F5 to FF cannot start a character; one byte is consumed
    // so that callers move on.
    return {0, 1, false};
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) return {0, k, false};
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    // The length leaves out the offending byte, so decoding resumes there: E2 82 41 gives an
    // invalid sequence of 2 bytes, then 'A'.
    if (b < lo || b > hi) return {0, k, false};
    lo = 0x80, hi = 0xBF;
    // E2 82 AC goes from 0x02 through 0x82 to 0x20AC.
    code = (code << 6) | (b & 0x3F);
  }
  return {code, need, true};
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Start of the white-space character that ends just before `end`, or `end` when there is none.
std::size_t space_start_before(std::string_view s, std::size_t end) {
  std::size_t start = end;
  // Steps back over continuation bytes to a lead byte. Three bytes are enough, as the highest
  // space accepted, U+3000, takes three.
  for (std::size_t back = 1; back <= 3 && back <= end; ++back) {
    if ((static_cast<std::uint8_t>(s[end - back]) & 0xC0) != 0x80) {
      start = end - back;
      break;
    }
  }
  if (start == end) return end;
  const auto d = decode_at(s, start);
  // The character must end exactly at `end`: in " \x80" the space is one byte long, a stray byte
  // follows it, and nothing is trimmed.
  return d.valid && start + d.length == end && is_unicode_space(d.code) ? start : end;
}

}  // namespace

Utf8Char decode_utf8_at(std::string_view text, std::size_t pos) { return decode_at(text, pos); }

std::size_t unicode_space_length_at(std::string_view text, std::size_t pos) {
  const auto d = decode_at(text, pos);
  return d.valid && is_unicode_space(d.code) ? d.length : 0;
}

std::size_t utf8_char_length_at(std::string_view text, std::size_t pos) {
  return decode_at(text, pos).length;
}

std::string_view trim_unicode_space_start(std::string_view text) {
  // The length is 0 at the end of the text too, so `i` stops at text.size() at the latest, where
  // substr is still valid.
  std::size_t i = 0;
  while (std::size_t n = unicode_space_length_at(text, i)) i += n;
  return text.substr(i);
}

std::string_view trim_unicode_space_end(std::string_view text) {
  std::size_t end = text.size();
  for (std::size_t start; (start = space_start_before(text, end)) != end;) end = start;
  return text.substr(0, end);
}

std::string_view trim_unicode_space(std::string_view text) {
  return trim_unicode_space_end(trim_unicode_space_start(text));
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto d = decode_at(text, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto d = decode_at(text, i);
    if (d.valid) {
      out.append(text.substr(i, d.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += d.length;
  }
  return out;
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  // Copied, because a later change to the environment may overwrite what getenv points to. A
  // variable set to nothing gives an empty string, not nullopt.
  return std::string(value);
}

}  // namespace kel_ctrl::utils

namespace kel_ctrl::utils {
namespace {

using namespace unicode_data;

bool in_ranges(const CodeRange* ranges, std::size_t size, char32_t c) {
  const CodeRange* end = ranges + size;
  // Finds the first range that starts after `c`; as ranges are sorted and do not overlap, only the
  // one before it can hold `c`. With 10-20 and 30-40, 25 steps back to 10-20 and fails the test on
  // `last`.
  const CodeRange* it = std::upper_bound(ranges, end, c, [](char32_t v, const CodeRange& r) { return v < r.first; });
  if (it == ranges) return false;
  --it;
  return c <= it->last;
}

bool is_cased(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return in_ranges(kCased, kCased_size, c);
}

bool is_case_ignorable(char32_t c) {
  if (c < 0x80) return c == '\'' || c == '.' || c == ':' || c == '^' || c == '`';
  return in_ranges(kCaseIgnorable, kCaseIgnorable_size, c);
}

// Skipping case-ignorable characters, is the next one cased?
template <class It>
bool case_ignorable_then_cased(It first, It last) {
  for (; first != last; ++first) {
    // Ignorable is tested first, so a character that is both ignorable and cased is skipped.
    if (!is_case_ignorable(*first)) return is_cased(*first);
  }
  return false;
}

constexpr char32_t kCapitalSigma = 0x03A3;

}  // namespace

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto d = decode_utf8_at(s, i);
    out.push_back(d.valid ? d.code : 0xFFFD);
    i += d.length;
  }
  return out;
}

// Expects a Unicode scalar value, as decode_utf8 yields; the range of `c` picks one to four bytes.
// U+00E9 takes the two-byte branch and becomes C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string to_lowercase(std::string_view text) {
  // Decoded up front because the sigma rule looks at characters on both sides.
  std::u32string cps = decode_utf8(text);
  std::string out;
  out.reserve(text.size());
  const LowerMapping* lower_end = kLower + kLower_size;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    char32_t c = cps[i];
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      continue;
    }
    // rbegin() + (size - i) is the element at i - 1, so the first search walks back from the sigma
    // and the second forward. "ΟΣ" ends in "ς"; a lone "Σ" has no cased letter before it and
    // becomes "σ".
    if (c == kCapitalSigma) {
      // A capital sigma that ends a word becomes the final form.
      bool final_sigma = case_ignorable_then_cased(cps.rbegin() + static_cast<std::ptrdiff_t>(cps.size() - i), cps.rend()) &&
                         !case_ignorable_then_cased(cps.begin() + static_cast<std::ptrdiff_t>(i + 1), cps.end());
      append_utf8(out, final_sigma ? 0x03C2 : 0x03C3);
      continue;
    }
    const LowerMapping* it =
        std::lower_bound(kLower, lower_end, c, [](const LowerMapping& m, char32_t v) { return m.from < v; });
    // lower_bound may stop at a larger `from`, so equality is checked; a code point without an
    // entry is kept as it is.
    if (it != lower_end && it->from == c) {
      for (char32_t t : it->to)
        if (t) append_utf8(out, t);
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return in_ranges(kAlphanumeric, kAlphanumeric_size, c);
}

}  // namespace kel_ctrl::utils
