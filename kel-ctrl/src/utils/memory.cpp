#include "utils/memory.hpp"

#include <array>
#include <charconv>
#include <limits>

namespace kel_ctrl::utils {
namespace {

// Byte length of a White_Space character at the start of `s`, or 0.
std::size_t space_at_start(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  char32_t cp = 0;
  if ((c == 0xE1 || c == 0xE2 || c == 0xE3) && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80)
    cp = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
               cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return space ? 3 : 0;
}

// Byte length of a White_Space character ending `s`, or 0.
std::size_t space_at_end(std::string_view s) {
  for (std::size_t len : {1, 2, 3}) {
    if (s.size() < len) break;
    if (space_at_start(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

bool ends_with_ascii_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  auto tail = s.substr(s.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

struct Unit {
  std::string_view suffix;
  std::uint64_t factor;
};

constexpr std::array<Unit, 6> kUnits{{{"gb", 1ull << 30},
                                      {"g", 1ull << 30},
                                      {"mb", 1ull << 20},
                                      {"m", 1ull << 20},
                                      {"kb", 1ull << 10},
                                      {"k", 1ull << 10}}};

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  while (std::size_t n = space_at_start(text)) text.remove_prefix(n);
  while (std::size_t n = space_at_end(text)) text.remove_suffix(n);
  return text;
}

std::optional<std::uint64_t> parse_memory_to_bytes(std::string_view text) {
  std::string_view s = trim_unicode_whitespace(text);
  if (s.empty()) return std::nullopt;
  std::uint64_t factor = 1;
  for (const auto& u : kUnits) {
    if (ends_with_ascii_ci(s, u.suffix)) {
      factor = u.factor;
      s.remove_suffix(u.suffix.size());
      break;
    }
  }
  s = trim_unicode_whitespace(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  if (n > std::numeric_limits<std::uint64_t>::max() / factor) return std::numeric_limits<std::uint64_t>::max();
  return n * factor;
}

}  // namespace kel_ctrl::utils
