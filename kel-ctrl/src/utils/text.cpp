/*
 * Stateless helpers for comparing, trimming, encoding and wording text, plus a strict JSON reader.
 * The trim functions return views into the caller's text, which must outlive them, except
 * trim_trailing_slashes, which copies. Failures of the JSON reader come back as a value: its
 * callback throws for a repeated key, and the same catch takes that and the parser's own syntax
 * errors.
 */
#include "utils/text.hpp"

#include <algorithm>

#include <stdexcept>
#include <system_error>
#include <vector>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "utils/debug_quote.hpp"

namespace kel_ctrl::utils {

std::expected<nlohmann::json, std::string> parse_json_unique_keys(std::string_view text) {
  // One set of seen keys for each object still open, innermost last. {"a":{"a":1}} passes because
  // the two keys land in different sets, while {"a":1,"a":2} fails at the second insert.
  std::vector<std::set<std::string>> open_objects;
  auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) open_objects.emplace_back();
    if (event == E::object_end) open_objects.pop_back();
    if (event == E::key && !open_objects.back().insert(parsed.get<std::string>()).second)
      throw std::invalid_argument(fmt::format("duplicate field `{}`", parsed.get<std::string>()));
    // True keeps the parsed value; false would drop it from the result.
    return true;
  };
  try {
    return nlohmann::json::parse(text.begin(), text.end(), watch);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // Sizes are compared first because std::equal is given no end for `b` and would read past a
  // shorter one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  // For " a b\n" the first kept index is 1 and the last 3, so the length is 3 - 1 + 1 = 3.
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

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
  // A code not in the table is written as the bare number, so 418 gives "418".
  return fmt::format("{}", status);
}

std::string trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::string percent_encode_component(std::string_view text) {
  std::string out;
  // Unsigned, since isalnum must not get a negative value and {:02X} must see 0xE9 as "E9". A '/'
  // becomes "%2F", so pass a single component, not a whole path.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string quote_path(std::string_view text) { return utils::debug_quoted(text); }

}  // namespace kel_ctrl::utils
