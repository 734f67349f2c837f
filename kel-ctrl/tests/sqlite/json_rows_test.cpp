// Rows written as text read exactly as the JSON tree of the same values printed them, which is
// what clients of the batch answers have always received.
#include <cmath>
#include <limits>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "codec/writer.hpp"
#include "sqlite/json_rows.hpp"

namespace kel_ctrl::sqlite {
namespace {

using Cell = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string>;

// Feeds the same cells to the text writer and to a JSON tree and requires identical output, so the
// tree serves as the reference and no expected text is written by hand. The second test spells out
// its expected text, because blobs are not among the cell types compared here.
TEST(JsonRows, ReadsAsTheJsonTreeOfTheSameValues) {
  // The rows collect edge cases: both ends of the 64-bit ranges, negative zero, the smallest and
  // largest doubles, a float widened to double, control characters and broken UTF-8. The last row
  // has no cells but still counts as a row.
  const std::vector<std::vector<Cell>> rows = {
      {nullptr, true, false},
      {std::numeric_limits<std::int64_t>::min(), std::int64_t{0}, std::int64_t{-7},
       std::numeric_limits<std::uint64_t>::max()},
      {2.0, -0.0, 0.1, 1e-5, 1e+100, 123456789012345678.0, 1.5e15, 1e16, 5e-324,
       std::numeric_limits<double>::max(), static_cast<double>(1.1f)},
      {std::string(""), std::string("plain"), std::string("q\"b\\s/"), std::string("\b\t\n\f\r\x01\x1f\x7f"),
       std::string("\0z", 2), std::string("é €😀")},
      // Invalid UTF-8: lone continuation, cut sequences, overlong, surrogate, beyond U+10FFFF.
      {std::string("\xff"), std::string("a\xc3"), std::string("\xe2\x82z"), std::string("\xc0\xaf"),
       std::string("\xed\xa0\x80"), std::string("\xf4\x90\x80\x80"), std::string("ok\x80\xe9t\xc3\xa9")},
      {},
  };
  JsonRows written;
  auto tree = nlohmann::ordered_json::array();
  for (const auto& row : rows) {
    written.begin_row();
    // The reference is used for this row only; appending the next row may move the earlier ones.
    auto& out = tree.emplace_back(nlohmann::ordered_json::array());
    for (const auto& cell : row) {
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // The types are compared exactly, so each cell takes one branch and a bool is not
            // written as an integer.
            if constexpr (std::is_same_v<T, std::nullptr_t>) written.null();
            if constexpr (std::is_same_v<T, bool>) written.boolean(v);
            if constexpr (std::is_same_v<T, std::int64_t>) written.integer(v);
            if constexpr (std::is_same_v<T, std::uint64_t>) written.unsigned_integer(v);
            if constexpr (std::is_same_v<T, double>) written.real(v);
            if constexpr (std::is_same_v<T, std::string>) written.text(v);
            out.push_back(v);
          },
          cell);
    }
    written.end_row();
  }
  EXPECT_EQ(written.size(), rows.size());
  EXPECT_EQ(written.json(), codec::dump_compact(tree));
}

TEST(JsonRows, NonFiniteRealsAndBlobs) {
  JsonRows r;
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(r.json(), "[]");
  r.begin_row();
  r.real(std::nan(""));
  r.real(-std::numeric_limits<double>::infinity());
  // The length is passed separately because a blob may hold NUL bytes; the bytes 1 and 2 become
  // AQI= in base64.
  r.blob("\x01\x02", 2);
  r.blob("", 0);
  r.end_row();
  EXPECT_EQ(r.json(), R"([[null,null,{"$blob":"AQI="},{"$blob":""}]])");
  // The same rows without the outer brackets.
  EXPECT_EQ(r.inner(), R"([null,null,{"$blob":"AQI="},{"$blob":""}])");
}

}  // namespace
}  // namespace kel_ctrl::sqlite
