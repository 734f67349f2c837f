/*
 * Checks, input by input, that debug_quoted wraps text in double quotes and escapes what could
 * break or disguise a log line.
 */
#include "utils/debug_quote.hpp"

#include <array>

#include <gtest/gtest.h>

namespace kel_ctrl::utils {
namespace {

TEST(DebugQuoted, EscapesWhatWouldMisleadALogReader) {
  struct Case { std::string_view in, want; };
  // The NUL case gives its length, since a view made from the bare literal would be empty. Valid
  // UTF-8 stays as it is, while the stray byte 0xff becomes \xff.
  for (auto [in, want] : std::array<Case, 6>{{{"/tmp/a b", R"("/tmp/a b")"},
                                              {"say \"hi\"\\", R"("say \"hi\"\\")"},
                                              {"a\nb\tc\r", R"("a\nb\tc\r")"},
                                              {std::string_view("\0\x1b", 2), R"("\0\u{1b}")"},
                                              {"m\xc3\xbcller", "\"m\xc3\xbcller\""},
                                              {"bad\xff", R"("bad\xff")"}}}) {
    EXPECT_EQ(debug_quoted(in), want) << in;
  }
}

}  // namespace
}  // namespace kel_ctrl::utils
