/*
 * Parses a memory size by stripping a unit suffix, then an optional plus sign, and scaling the
 * digits that remain.
 */
#include "utils/memory.hpp"

#include "utils/unicode_text.hpp"

#include <array>
#include <charconv>
#include <limits>

namespace kel_ctrl::utils {
namespace {

// Folds only the tail of s, so suffix must be given in lower case.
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

std::optional<std::uint64_t> parse_memory_to_bytes(std::string_view text) {
  std::string_view s = trim_unicode_space(text);
  if (s.empty()) return std::nullopt;
  std::uint64_t factor = 1;
  for (const auto& u : kUnits) {
    if (ends_with_ascii_ci(s, u.suffix)) {
      factor = u.factor;
      s.remove_suffix(u.suffix.size());
      break;
    }
  }
  // Trimming again allows a space before the unit: "512 MB" becomes "512 ", then "512", and yields
  // 512 * 1048576 = 536870912.
  s = trim_unicode_space(s);
  // from_chars accepts no plus sign, so a single one is dropped; "k" or "+" alone leaves nothing
  // and is refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  // Dividing keeps the test itself from overflowing. With g the limit is 17179869183, so
  // 17179869184g gives the largest value instead of wrapping to 0.
  if (n > std::numeric_limits<std::uint64_t>::max() / factor) return std::numeric_limits<std::uint64_t>::max();
  return n * factor;
}

}  // namespace kel_ctrl::utils
