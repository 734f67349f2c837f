#pragma once
// The rows of a statement's answer, written as JSON text cell by cell while the engine steps
// through them: a JSON tree per cell cost several times what reading the rows did.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kel_ctrl::sqlite {

// Cells go between begin_row and end_row. The text is compact JSON, as a JSON tree of the same
// values would print it: doubles in their shortest round-trip form (2.0, 1e+100), strings
// escaped with lower-case \u00XX for other control characters, invalid UTF-8 replaced by U+FFFD.
class JsonRows {
 public:
  void begin_row();
  void end_row();

  void null();
  void boolean(bool v);
  void integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  // null when not finite
  void real(double v);
  void text(std::string_view v);
  // {"$blob": "<standard Base64>"}
  void blob(const void* data, std::size_t size);

  std::size_t size() const { return rows_; }
  bool empty() const { return rows_ == 0; }
  // The rows without the array's brackets: "[1,\"a\"],[2,null]".
  std::string_view inner() const { return text_; }
  // The array of rows: "[[1,\"a\"],[2,null]]".
  std::string json() const;

 private:
  void separate();

  std::string text_;
  std::size_t rows_ = 0;
  bool first_cell_ = true;
};

// `v` as a JSON string (quotes included), appended to `out`.
void append_json_string(std::string& out, std::string_view v);

}  // namespace kel_ctrl::sqlite
