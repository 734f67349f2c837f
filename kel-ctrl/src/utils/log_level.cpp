#include "utils/log_level.hpp"

#include <array>
#include <string>
#include <utility>

#include "utils/unicode_text.hpp"

namespace kel_ctrl::utils {
namespace {

// Upper-cases just enough of Unicode for the level words: ASCII letters, plus the few
// non-ASCII letters whose full upper-case form holds ASCII letters (dotless i, long s and the
// Latin ligatures). Every other character keeps its bytes, which can never form an ASCII word.
std::string upper_for_level_words(std::string_view line) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kSpecial{{
      {"\u0131", "I"}, {"\u017F", "S"}, {"\uFB00", "FF"}, {"\uFB01", "FI"}, {"\uFB02", "FL"},
      {"\uFB03", "FFI"}, {"\uFB04", "FFL"}, {"\uFB05", "ST"}, {"\uFB06", "ST"},
  }};
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size();) {
    const char c = line[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
      ++i;
      continue;
    }
    const std::size_t len = utf8_char_length_at(line, i);
    const std::string_view ch = line.substr(i, len);
    std::string_view mapped = ch;
    for (const auto& [from, to] : kSpecial) {
      if (ch == from) mapped = to;
    }
    out.append(mapped);
    i += len;
  }
  return out;
}

}  // namespace

std::optional<DetectedLogLevel> detect_log_level(std::string_view line) {
  const std::string upper = upper_for_level_words(line);
  const auto has = [&](std::string_view word) { return upper.find(word) != std::string::npos; };
  if (has("ERROR") || has("ERR ")) return DetectedLogLevel::Error;
  if (has("WARN")) return DetectedLogLevel::Warning;
  if (has("DEBUG")) return DetectedLogLevel::Debug;
  if (has("INFO")) return DetectedLogLevel::Info;
  return std::nullopt;
}

}  // namespace kel_ctrl::utils
