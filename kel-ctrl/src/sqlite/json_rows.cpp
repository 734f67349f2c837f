/*
 * Builds the JSON text of result rows by appending straight to one string. Each cell method first
 * calls separate(), which places the commas between cells, while begin_row and end_row place the
 * brackets and the commas between rows. The outer array brackets are added only in json(), so the
 * stored text stays a plain list of rows.
 */
#include "sqlite/json_rows.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "codec/writer.hpp"
#include "utils/base64.hpp"
#include "utils/unicode_text.hpp"

namespace kel_ctrl::sqlite {
namespace {

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char e[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(e, sizeof e);
    }
  }
}

template <class T>
void append_number(std::string& out, T v) {
  // 24 characters are enough: the longest 64-bit values, signed or unsigned, take 20.
  std::array<char, 24> buf;
  const char* end = std::to_chars(buf.data(), buf.data() + buf.size(), v).ptr;
  out.append(buf.data(), static_cast<std::size_t>(end - buf.data()));
}

}  // namespace

// Copies unescaped runs in one go, with from marking the start of the pending run. For a"b the
// quote at index 1 flushes a, appends the escape and sets from to 2; the b follows after the loop.
// UTF-8 is checked only if a byte of 0x80 or above was seen, and on failure the output is cut back
// to start and rewritten.
void append_json_string(std::string& out, std::string_view v) {
  const std::size_t start = out.size();
  out += '"';
  bool ascii = true;
  std::size_t from = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (c >= 0x80) {
      ascii = false;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(v.data() + from, i - from);
    append_escape(out, c);
    from = i + 1;
  }
  out.append(v.data() + from, v.size() - from);
  out += '"';
  if (!ascii && !utils::is_valid_utf8(v)) {
    // Rare: the JSON library's own replacement, so that such text reads as it always did.
    out.resize(start);
    out += codec::dump_compact(nlohmann::ordered_json(std::string(v)));
  }
}

void JsonRows::separate() {
  if (!first_cell_) text_ += ',';
  first_cell_ = false;
}

// rows_ grows only in end_row, so the first row gets no leading comma.
void JsonRows::begin_row() {
  if (rows_ > 0) text_ += ',';
  text_ += '[';
  first_cell_ = true;
}

void JsonRows::end_row() {
  text_ += ']';
  ++rows_;
}

void JsonRows::null() {
  separate();
  text_ += "null";
}

void JsonRows::boolean(bool v) {
  separate();
  text_ += v ? "true" : "false";
}

void JsonRows::integer(std::int64_t v) {
  separate();
  append_number(text_, v);
}

void JsonRows::unsigned_integer(std::uint64_t v) {
  separate();
  append_number(text_, v);
}

void JsonRows::real(double v) {
  separate();
  // JSON has no NaN or infinity; the cell is still written, so later columns keep their position.
  if (!std::isfinite(v)) {
    text_ += "null";
    return;
  }
  // The JSON library's shortest form, so that 2.0 stays "2.0" and large values keep its exponent.
  std::array<char, 64> buf;
  const char* end = nlohmann::detail::to_chars(buf.data(), buf.data() + buf.size(), v);
  text_.append(buf.data(), static_cast<std::size_t>(end - buf.data()));
}

void JsonRows::text(std::string_view v) {
  separate();
  append_json_string(text_, v);
}

void JsonRows::blob(const void* data, std::size_t size) {
  separate();
  // Base64 text has no characters that need escaping, so it goes in directly.
  text_ += "{\"$blob\":\"";
  text_ += utils::base64_encode(std::string_view(static_cast<const char*>(data), size));
  text_ += "\"}";
}

// With no rows this gives [].
std::string JsonRows::json() const {
  std::string out;
  out.reserve(text_.size() + 2);
  out += '[';
  out += text_;
  out += ']';
  return out;
}

}  // namespace kel_ctrl::sqlite
