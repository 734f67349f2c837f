#pragma once
// Unicode data for slug building, generated from ICU into unicode_tables.cpp.
#include <cstddef>
#include <cstdint>

namespace kel_ctrl::utils::unicode_data {

struct CodeRange {
  char32_t first;
  char32_t last;
};

// A code point (non-ASCII) and its full lower-case form, up to three code points (0 = unused).
struct LowerMapping {
  char32_t from;
  char32_t to[3];
};

// Sorted, non-overlapping ranges of non-ASCII code points.
extern const CodeRange kAlphanumeric[];  // Alphabetic, or general category Nd, Nl, No
extern const std::size_t kAlphanumeric_size;
extern const CodeRange kCased[];
extern const std::size_t kCased_size;
extern const CodeRange kCaseIgnorable[];
extern const std::size_t kCaseIgnorable_size;
extern const LowerMapping kLower[];  // sorted by `from`
extern const std::size_t kLower_size;

}  // namespace kel_ctrl::utils::unicode_data
