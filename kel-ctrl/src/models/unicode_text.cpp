/*
 * Lower-cases UTF-8 text and classifies characters, answering ASCII by direct comparison and the
 * rest by bisecting sorted tables. Lower-casing first decodes the whole text to code points,
 * because the form of a capital sigma depends on the characters before and after it, and then
 * encodes each result back to UTF-8. No state is kept between calls.
 */
#include "models/unicode_text.hpp"

#include <algorithm>

#include "codec/utf8.hpp"
#include "models/unicode_tables.hpp"
#include "utils/unicode_text.hpp"

namespace kel_ctrl::models::unicode {
namespace {

// The ranges must be sorted and must not overlap. The search finds the first range starting after
// c, so only the one before it can hold c: with 10-20 and 30-40, c = 25 steps back to 10-20 and
// fails the `last` check.
bool in_ranges(const CodeRange* ranges, std::size_t size, char32_t c) {
  const CodeRange* end = ranges + size;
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
    if (!is_case_ignorable(*first)) return is_cased(*first);
  }
  // Running off the end counts as not cased, so the edge of the text acts as a word boundary.
  return false;
}

constexpr char32_t kCapitalSigma = 0x03A3;

}  // namespace

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is enough room.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto d = utils::decode_utf8_at(s, i);
    out.push_back(d.valid ? d.code : 0xFFFD);
    i += d.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) { codec::append_utf8(out, c); }

std::string to_lowercase(std::string_view text) {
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
    // The reverse iterator starts at character i - 1 and the forward one at i + 1. In "ΑΣ" the
    // sigma has a cased letter before it and none after, giving U+03C2; a sigma on its own has
    // none before it and gives U+03C3.
    if (c == kCapitalSigma) {
      // A capital sigma that ends a word becomes the final form.
      bool final_sigma = case_ignorable_then_cased(cps.rbegin() + static_cast<std::ptrdiff_t>(cps.size() - i), cps.rend()) &&
                         !case_ignorable_then_cased(cps.begin() + static_cast<std::ptrdiff_t>(i + 1), cps.end());
      append_utf8(out, final_sigma ? 0x03C2 : 0x03C3);
      continue;
    }
    const LowerMapping* it =
        std::lower_bound(kLower, lower_end, c, [](const LowerMapping& m, char32_t v) { return m.from < v; });
    // The search may stop at the next larger entry, so equality has to be checked; a character
    // without an entry is kept as it is.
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

}  // namespace kel_ctrl::models::unicode
