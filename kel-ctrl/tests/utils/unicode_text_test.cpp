#include "utils/unicode_text.hpp"

#include <gtest/gtest.h>

namespace utils = kel_ctrl::utils;

TEST(UnicodeText, TrimsUnicodeSpaceOnly) {
  struct Case { std::string_view in, want; };
  const Case cases[] = {
      {" \t\r\n x y \v\f", "x y"},
      {"\u00a0\u2003\u3000x\u2028\u0085", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {"\xe3\x80x", "\xe3\x80x"},          // a broken sequence is not white space
      {"x\xa0", "x\xa0"},                  // nor is a lone continuation byte
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::trim_unicode_space(c.in), c.want) << c.in;
}

TEST(UnicodeText, ValidityAndLossyRepair) {
  struct Case { std::string_view in; bool valid; std::string_view lossy; };
  const Case cases[] = {
      {"caf\u00e9 \U0001F600", true, "caf\u00e9 \U0001F600"},
      {"a\xffz", false, "a\uFFFDz"},
      {"\xe2\x82", false, "\uFFFD"},              // truncated: one replacement for the prefix
      {"\xed\xa0\x80", false, "\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xc0\xaf", false, "\uFFFD\uFFFD"},       // overlong
      {"\xf4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(utils::utf8_lossy(c.in), c.lossy) << c.in;
  }
}
