/*
 * Text helpers for UTF-8 checking and repair, strict JSON parsing, status lines, and escaping for
 * URLs and quoted output. The two UTF-8 functions share valid_sequence and differ in what they do
 * with a bad byte: one stops, the other replaces it and goes on. The functions keep no state
 * between calls.
 */
#include "support/text.hpp"

#include <stdexcept>
#include <vector>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kel_ctrl::support {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when none starts there.
std::size_t valid_sequence(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t len;
  char32_t cp;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  // The sequence is cut off by the end of the text.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts with 0x2, becomes 0x82, then 0x20AC.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin is indexed by length. C0 80 decodes to 0, below the two-byte minimum of 0x80, and is
  // refused as overlong.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto n = valid_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto n = valid_sequence(s, i);
    // Advances a single byte, so each bad byte gets its own U+FFFD: a lone E2 82 yields two.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::expected<nlohmann::json, std::string> parse_json_unique_keys(std::string_view text) {
  // A stack with one key set per object still open. Keys are compared within their own object, so
  // {"a":{"a":1}} passes and {"a":1,"a":2} fails.
  std::vector<std::set<std::string>> open_objects;
  auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) open_objects.emplace_back();
    if (event == E::object_end) open_objects.pop_back();
    // The exception leaves the parser at the second occurrence and is turned into the error result
    // below.
    if (event == E::key && !open_objects.back().insert(parsed.get<std::string>()).second)
      throw std::invalid_argument(fmt::format("duplicate field `{}`", parsed.get<std::string>()));
    // True keeps the parsed value; false would discard it from the result.
    return true;
  };
  try {
    return nlohmann::json::parse(text.begin(), text.end(), watch);
  } catch (const std::exception& e) {
    // Syntax errors and duplicate keys both end here, as message text.
    return std::unexpected(std::string(e.what()));
  }
}

std::string status_text(unsigned status) {
  static const std::pair<unsigned, const char*> kReasons[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {413, "Payload Too Large"},
      {415, "Unsupported Media Type"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (auto [code, reason] : kReasons) {
    if (code == status) return fmt::format("{} {}", code, reason);
  }
  // A code outside the table is given as the bare number: 418 gives "418", 404 gives "404 Not
  // Found".
  return fmt::format("{}", status);
}

// "a//" gives "a", and a text of slashes alone gives an empty string.
std::string trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// '/' is encoded too, so "a/b c" becomes "a%2Fb%20c" and stays one component.
std::string percent_encode_component(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string quote_path(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace kel_ctrl::support
