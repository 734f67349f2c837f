#include "daemon/env.hpp"

#include <cstdlib>

#include "utils/unicode_text.hpp"

namespace tovvmd {

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !kel_ctrl::utils::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace tovvmd
