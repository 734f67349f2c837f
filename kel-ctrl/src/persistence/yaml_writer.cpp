/*
 * Turns a JSON value into block-style YAML text, keeping the order of keys. Non-empty containers
 * go to a recursive block writer, which hands its leaves to the scalar writer; strings and keys
 * share one routine that leaves text plain when it cannot be misread and otherwise double-quotes
 * it. The writers append to a string and stop at the first error, so the entry point returns
 * either complete text or a reason.
 */
#include "persistence/yaml_writer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kel_ctrl::persistence {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kBadUtf8 = "text is not valid UTF-8";

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Words some reader resolves to a boolean or null when plain.
bool is_reserved_word(std::string_view s) {
  static constexpr std::array<std::string_view, 9> kWords{"y", "n", "yes", "no", "on", "off", "true", "false", "null"};
  // The longest word, `false`, has five letters.
  if (s.size() > 5) return false;
  std::string low;
  for (char c : s) low += lower(c);
  for (auto w : kWords)
    if (low == w) return true;
  return false;
}

// Starting with a letter, `_` or `/` rules out numbers, dates, indicators and `.inf`/`.nan`.
bool can_be_plain(std::string_view s) {
  // Refusing a final space or colon also keeps the `s[i + 1]` lookups below inside the text.
  if (s.empty() || s.back() == ' ' || s.back() == ':') return false;
  if (!is_ascii_letter(s[0]) && s[0] != '_' && s[0] != '/') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (is_ascii_letter(c) || is_ascii_digit(c)) continue;
    if (std::string_view("_-./+=,@%").find(c) != std::string_view::npos) continue;
    // A colon before a space would read as a key's end: `a:b` stays plain, `a: b` gets quoted.
    if (c == ':' && s[i + 1] != ' ') continue;
    if (c == ' ' && s[i + 1] != ' ') continue;
    return false;
  }
  return !is_reserved_word(s);
}

// Code point at `i` and its byte length, or length 0 when the bytes there are not UTF-8.
std::pair<std::uint32_t, std::size_t> decode_utf8(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {0, 0};
  if (len == 1) return {b, 1};
  // Keeps the payload bits of the first byte. For C3 A9 the mask is 0x1F, giving 3; the second
  // byte adds 0x29, and (3 << 6) | 0x29 is 0xE9.
  std::uint32_t cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    auto cont = static_cast<unsigned char>(s[i + k]);
    if ((cont >> 6) != 0x2) return {0, 0};
    cp = (cp << 6) | (cont & 0x3F);
  }
  // Smallest code point for each length. C0 80 decodes to 0, below the two-byte minimum of 0x80,
  // so this overlong form is refused.
  static constexpr std::array<std::uint32_t, 5> kMin{0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

// Characters that a YAML reader refuses or takes as a line break, written as escapes.
bool must_escape(std::uint32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF ||
         cp == 0xFFFE || cp == 0xFFFF;
}

std::expected<void, std::string> append_string(std::string& out, std::string_view s) {
  if (can_be_plain(s)) {
    out += s;
    return {};
  }
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, len] = decode_utf8(s, i);
    if (len == 0) return std::unexpected(std::string(kBadUtf8));
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (must_escape(cp)) {
      out += cp <= 0xFF ? fmt::format("\\x{:02X}", cp) : fmt::format("\\u{:04X}", cp);
    } else {
      out += s.substr(i, len);
    }
    i += len;
  }
  out += '"';
  return {};
}

std::expected<void, std::string> append_scalar(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    // Kept apart from the signed case because values above the signed 64-bit maximum would not fit
    // there.
    case Json::value_t::number_unsigned: out += fmt::format("{}", v.get<std::uint64_t>()); break;
    case Json::value_t::number_integer: out += fmt::format("{}", v.get<std::int64_t>()); break;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) {
        out += ".nan";
      } else if (std::isinf(d)) {
        out += d < 0 ? "-.inf" : ".inf";
      } else {
        // Text such as `1e+20` gets the dot before the exponent, as `1.0e+20`. In `3` there is no
        // `e`, so the minimum picks the end of the text and gives `3.0`.
        std::string t = fmt::format("{}", d);
        // YAML 1.1 readers need a dot to see a float
        if (t.find('.') == std::string::npos) t.insert(std::min(t.find('e'), t.size()), ".0");
        out += t;
      }
      break;
    }
    case Json::value_t::string: return append_string(out, v.get_ref<const std::string&>());
    // Callers send non-empty containers to `append_block`, so only empty ones arrive here and in
    // the object case.
    case Json::value_t::array: out += "[]"; break;
    case Json::value_t::object: out += "{}"; break;
    default: out += "null"; break;
  }
  return {};
}

bool is_block(const Json& v) { return (v.is_object() || v.is_array()) && !v.empty(); }

std::expected<void, std::string> append_block(std::string& out, const Json& v, std::size_t indent);

// A mapping or sequence that starts on a line already holding `- ` at `indent - 2`.
std::expected<void, std::string> append_inline_block(std::string& out, const Json& v, std::size_t indent) {
  std::string nested;
  auto r = append_block(nested, v, indent);
  if (!r) return r;
  // The first `indent` characters are padding that the `- ` line already supplies, so they are
  // skipped while later lines keep theirs. With indent 2, `  a: 1` and `  b: 2` become `- a: 1`
  // and `  b: 2`.
  out.append(nested, indent, std::string::npos);
  return {};
}

std::expected<void, std::string> append_block(std::string& out, const Json& v, std::size_t indent) {
  const std::string pad(indent, ' ');
  if (v.is_object()) {
    for (const auto& [key, item] : v.items()) {
      out += pad;
      // Keys follow the same quoting rules as values, so a key `no` is written as `"no"`.
      if (auto r = append_string(out, key); !r) return r;
      out += ':';
      if (is_block(item)) {
        out += '\n';
        // sequences sit at their key's indentation, mappings one step in
        auto r = append_block(out, item, item.is_array() ? indent : indent + 2);
        if (!r) return r;
      } else {
        out += ' ';
        if (auto r = append_scalar(out, item); !r) return r;
        out += '\n';
      }
    }
    return {};
  }
  for (const auto& item : v) {
    out += pad;
    out += "- ";
    if (is_block(item)) {
      // Two columns deeper, the width of `- `, so the item's later lines align with its first.
      if (auto r = append_inline_block(out, item, indent + 2); !r) return r;
    } else {
      if (auto r = append_scalar(out, item); !r) return r;
      out += '\n';
    }
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> to_yaml_text(const nlohmann::ordered_json& value) {
  std::string out;
  if (is_block(value)) {
    if (auto r = append_block(out, value, 0); !r) return std::unexpected(std::move(r).error());
  } else {
    // A lone scalar or an empty container takes one line, so an empty object gives `{}` and a
    // newline.
    if (auto r = append_scalar(out, value); !r) return std::unexpected(std::move(r).error());
    out += '\n';
  }
  return out;
}

}  // namespace kel_ctrl::persistence
