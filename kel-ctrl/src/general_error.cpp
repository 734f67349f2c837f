/*
 * Renders an error's chain of phrases, outermost first, on one line or as a multi-line report.
 */
#include "general_error.hpp"

#include <fmt/format.h>

namespace kel_ctrl::general {

std::string Error::joined(std::string_view sep) const {
  std::string out;
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += sep;
    out += chain_[i];
  }
  return out;
}

std::string Error::report() const {
  // front() needs a non-empty chain; the constructors put in one phrase, but a moved-from Error
  // may hold none.
  std::string out = "Error: " + chain_.front();
  if (chain_.size() == 1) return out;
  out += "\n\nCaused by:";
  const bool numbered = chain_.size() > 2;
  for (std::size_t i = 1; i < chain_.size(); ++i) {
    out += numbered ? fmt::format("\n    {}: {}", i - 1, chain_[i]) : "\n    " + chain_[i];
  }
  return out;
}

}  // namespace kel_ctrl::general
