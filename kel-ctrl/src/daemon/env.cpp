/*
 * Reads environment variables as optional text or as a bounded number of milliseconds, treating
 * unusable values as absent.
 */
#include "daemon/env.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "utils/unicode_text.hpp"

namespace tovvmd {

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  // A value that is not valid UTF-8 counts as unset.
  if (!v || !kel_ctrl::utils::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::chrono::milliseconds milliseconds_from_env(const char* name, std::chrono::milliseconds fallback) {
  auto text = env_var(name);
  if (!text || text->empty()) return fallback;
  std::uint64_t ms = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
  // The whole text must be a number from 1 to one day in milliseconds: "500" is taken, while
  // "500ms", "0" and "-1" give the fallback.
  if (ec == std::errc{} && end == text->data() + text->size() && ms > 0 && ms <= 86'400'000)
    return std::chrono::milliseconds(ms);
  return fallback;
}

}  // namespace tovvmd
