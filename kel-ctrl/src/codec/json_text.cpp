// A strict JSON parser that keeps where each value ends, for readers that report
// "... at line L column C" the way a streaming typed reader would.
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "codec/node.hpp"
#include "utils/unicode_text.hpp"

namespace kel_ctrl::codec {
namespace {

// A recursive descent parser with one cursor, i_. value() picks a reader by the first character,
// and object() and array() call value() again one level deeper. Each reader leaves i_ just past
// what it consumed, and a node's position is that of its last character. The first failure is
// passed straight up, so no partial tree comes out. The text is viewed, not copied, and must
// outlive the parser.
class JsonParser {
 public:
  JsonParser(std::string_view s, bool keep_string_values) : s_(s), keep_string_values_(keep_string_values) {}

  Decoded<Node> parse() { return value(0); }

 private:
  std::string_view s_;
  // Applies to string values only; object keys are kept either way.
  bool keep_string_values_ = true;
  std::size_t i_ = 0;
  std::size_t line_ = 1;
  // Index of the first character of the current line. Only skip_ws moves it and line_, which is
  // enough because a raw newline inside a string is refused.
  std::size_t line_start_ = 0;

  bool at_end() const { return i_ >= s_.size(); }
  // Has no bounds check, so at_end() must be ruled out first.
  char peek() const { return s_[i_]; }

  // Column of the character at index `idx` (1-based).
  Position at(std::size_t idx) const { return {line_, idx - line_start_ + 1}; }
  // Where an input that ended too early stopped: the last character read.
  Position at_eof() const { return {line_, i_ - line_start_}; }

  std::unexpected<DecodeError> fail(std::string message, Position pos) const {
    return std::unexpected(DecodeError{DecodeError::Kind::Syntax, {}, std::move(message), pos});
  }
  // For the text `[1,` the cursor stands at 3, which gives column 3, the comma.
  std::unexpected<DecodeError> eof(const char* what) const { return fail(what, at_eof()); }

  void skip_ws() {
    while (!at_end()) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else if (c == '\n') {
        ++i_;
        ++line_;
        line_start_ = i_;
      } else {
        break;
      }
    }
  }

  // depth counts the containers around this value and is 0 at the root.
  Decoded<Node> value(std::size_t depth) {
    skip_ws();
    if (at_end()) return eof("EOF while parsing a value");
    switch (peek()) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': {
        Node n;
        n.kind = Node::Kind::String;
        auto s = string("EOF while parsing a string", keep_string_values_);
        if (!s) return std::unexpected(s.error());
        n.text = std::move(*s);
        // string() has moved past the closing quote, so i_ - 1 is the quote itself.
        n.position = at(i_ - 1);
        return n;
      }
      case 't': return literal("true", [](Node& n) { n.kind = Node::Kind::Bool; n.boolean = true; });
      case 'f': return literal("false", [](Node& n) { n.kind = Node::Kind::Bool; n.boolean = false; });
      case 'n': return literal("null", [](Node& n) { n.kind = Node::Kind::Null; });
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number();
        return fail("expected value", at(i_));
    }
  }

  // Compares one character at a time so that the error points at the first wrong one: `trux` fails
  // at column 4, while `tru` is an early end.
  template <class Fill>
  Decoded<Node> literal(std::string_view word, Fill fill) {
    for (char want : word) {
      if (at_end()) return eof("EOF while parsing a value");
      if (peek() != want) return fail("expected ident", at(i_));
      ++i_;
    }
    Node n;
    fill(n);
    n.position = at(i_ - 1);
    return n;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Walks the JSON grammar first and converts afterwards, so from_chars never sees forms that JSON
  // forbids, such as `1.` or `.5`.
  Decoded<Node> number() {
    std::size_t start = i_;
    bool neg = false;
    if (peek() == '-') {
      neg = true;
      ++i_;
    }
    if (at_end()) return eof("EOF while parsing a value");
    if (!digit(peek())) return fail("invalid number", at(i_));
    if (peek() == '0') {
      ++i_;
      // A zero may not be followed by more digits: `0` and `0.5` pass, `01` fails at column 2.
      if (!at_end() && digit(peek())) return fail("invalid number", at(i_));
    } else {
      while (!at_end() && digit(peek())) ++i_;
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++i_;
      if (at_end()) return eof("EOF while parsing a value");
      if (!digit(peek())) return fail("invalid number", at(i_));
      while (!at_end() && digit(peek())) ++i_;
    }
    bool negative_exponent = false;
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) {
        // Remembered only to tell underflow from overflow when the conversion reports a range
        // error.
        negative_exponent = peek() == '-';
        ++i_;
      }
      if (at_end()) return eof("EOF while parsing a value");
      if (!digit(peek())) return fail("invalid number", at(i_));
      while (!at_end() && digit(peek())) ++i_;
    }
    std::string_view text = s_.substr(start, i_ - start);
    Node n;
    n.position = at(i_ - 1);
    if (!is_float) {
      // from_chars takes no minus sign for an unsigned target, so the sign is cut off and applied
      // later.
      std::string_view digits = neg ? text.substr(1) : text;
      std::uint64_t mag = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
      // 2^63, the magnitude of the smallest 64-bit signed integer. A negative number beyond it is
      // read as floating point.
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (ec == std::errc{} && (!neg || mag <= kMinMagnitude)) {
        n.kind = Node::Kind::Integer;
        // `-0` has magnitude 0 and is stored as the unsigned integer 0.
        n.negative = neg && mag != 0;
        if (n.negative) {
          // 2^63 does not fit the signed type as a positive number, so the minimum is written
          // directly instead of being negated.
          n.integer = mag == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(mag);
        } else {
          n.unsigned_integer = mag;
        }
        return n;
      }
      // Beyond 64 bits: read as a floating-point number, as JSON readers commonly do.
    }
    double d = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    // from_chars gives the same error for too large and too small, so the exponent's sign decides:
    // `1e400` is refused, `1e-400` becomes 0 and `-1e-400` becomes -0.0.
    if (ec == std::errc::result_out_of_range) {
      if (!negative_exponent) return fail("number out of range", n.position);
      d = neg ? -0.0 : 0.0;
    } else if (ec != std::errc{} || !std::isfinite(d)) {
      return fail("number out of range", n.position);
    }
    n.kind = Node::Kind::Float;
    n.floating = d;
    return n;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads exactly four digits, most significant first: 00e9 gives 14 * 16 + 9 = 233. An error
  // points at the offending character.
  Decoded<unsigned> hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return eof("EOF while parsing a string");
      int h = hex(peek());
      if (h < 0) return fail("invalid escape", at(i_));
      v = v * 16 + static_cast<unsigned>(h);
      ++i_;
    }
    return v;
  }

  // Length of the well-formed UTF-8 sequence at i_, or 0.
  std::size_t utf8_length() const {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s_[i_ + k]); };
    unsigned char c = b(0);
    // Continuation bytes (80 to BF) cannot start a sequence, and C0 and C1 could only start
    // overlong ones, so they all get length 0.
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    // The length check has to come before the loop below, which reads up to len - 1 bytes ahead
    // without a check of its own.
    if (len == 0 || c > 0xF4 || i_ + len > s_.size()) return 0;
    for (std::size_t k = 1; k < len; ++k)
      if ((b(k) & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // beyond U+10FFFF
    return len;
  }

  // At the opening quote; leaves i_ after the closing quote.
  // `keep` false: the text is checked but not kept (large values read for their shape only).
  Decoded<std::string> string(const char* eof_text, bool keep = true) {
    ++i_;
    std::string out;
    for (;;) {
      // Text that is not kept is dropped whenever it passes 4096 bytes, so memory use stays small
      // however long the string is.
      if (!keep && out.size() > 4096) out.clear();
      if (at_end()) return eof(eof_text);
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++i_;
        if (!keep) out.clear();
        return out;
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", at(i_));
      if (c == '\\') {
        ++i_;
        if (at_end()) return eof(eof_text);
        char e = peek();
        ++i_;
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            auto u = hex4();
            if (!u) return std::unexpected(u.error());
            char32_t cp = *u;
            // A low surrogate is valid only as the second half of a pair, which the next branch
            // consumes.
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape", at(i_ - 1));
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                if (at_end()) return eof(eof_text);
                return fail("unexpected end of hex escape", at(i_));
              }
              i_ += 2;
              auto lo = hex4();
              if (!lo) return std::unexpected(lo.error());
              if (*lo < 0xDC00 || *lo > 0xDFFF) return fail("lone leading surrogate in hex escape", at(i_ - 1));
              // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
              // 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
            }
            utils::append_utf8(out, cp);
            break;
          }
          // i_ is already past the letter after the backslash, so i_ - 1 points at it.
          default: return fail("invalid escape", at(i_ - 1));
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++i_;
        continue;
      }
      std::size_t len = utf8_length();
      if (len == 0) return fail("invalid unicode code point", at(i_));
      out.append(s_.substr(i_, len));
      i_ += len;
    }
  }

  Decoded<Node> object(std::size_t depth) {
    // The root container has depth 0, so kMaxDepth nested containers pass and one more is refused.
    // This bounds the recursion, which deeply nested input could otherwise drive until the stack
    // runs out.
    if (depth + 1 > kMaxDepth) return fail("recursion limit exceeded", at(i_));
    ++i_;
    Node n;
    n.kind = Node::Kind::Object;
    skip_ws();
    if (at_end()) return eof("EOF while parsing an object");
    if (peek() == '}') {
      // The post-increment hands at() the index of the closing brace and then moves the cursor
      // past it.
      n.position = at(i_++);
      return n;
    }
    for (;;) {
      skip_ws();
      if (at_end()) return eof("EOF while parsing an object");
      if (peek() != '"') return fail("key must be a string", at(i_));
      Member m;
      auto key = string("EOF while parsing an object");
      if (!key) return std::unexpected(key.error());
      m.key = std::move(*key);
      m.key_position = at(i_ - 1);
      skip_ws();
      if (at_end()) return eof("EOF while parsing an object");
      if (peek() != ':') return fail("expected `:`", at(i_));
      ++i_;
      auto v = value(depth + 1);
      if (!v) return std::unexpected(v.error());
      m.value = std::move(*v);
      // Members are added in text order with no look for duplicates, so a repeated key gives two
      // members.
      n.members.push_back(std::move(m));
      skip_ws();
      if (at_end()) return eof("EOF while parsing an object");
      if (peek() == '}') {
        n.position = at(i_++);
        return n;
      }
      if (peek() != ',') return fail("expected `,` or `}`", at(i_));
      ++i_;
      skip_ws();
      // Without this check `{"a":1,}` would be reported as a key that is not a string. If the text
      // ends here instead, the top of the loop reports it.
      if (!at_end() && peek() == '}') return fail("trailing comma", at(i_));
    }
  }

  Decoded<Node> array(std::size_t depth) {
    if (depth + 1 > kMaxDepth) return fail("recursion limit exceeded", at(i_));
    ++i_;
    Node n;
    n.kind = Node::Kind::Array;
    skip_ws();
    if (at_end()) return eof("EOF while parsing a list");
    if (peek() == ']') {
      n.position = at(i_++);
      return n;
    }
    for (;;) {
      auto v = value(depth + 1);
      if (!v) return std::unexpected(v.error());
      n.items.push_back(std::move(*v));
      skip_ws();
      if (at_end()) return eof("EOF while parsing a list");
      if (peek() == ']') {
        n.position = at(i_++);
        return n;
      }
      if (peek() != ',') return fail("expected `,` or `]`", at(i_));
      ++i_;
      skip_ws();
      // Without this check the bracket would reach value() and be reported as "expected value".
      if (!at_end() && peek() == ']') return fail("trailing comma", at(i_));
    }
  }
};

}  // namespace

Decoded<Node> parse_json_text(std::string_view text) { return JsonParser(text, true).parse(); }

// Applies the same grammar and gives the same errors as parse_json_text, but string values come
// back empty; keys, numbers and positions are kept.
Decoded<Node> parse_json_shape(std::string_view text) { return JsonParser(text, false).parse(); }

}  // namespace kel_ctrl::codec
