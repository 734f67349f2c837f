/*
 * Builds the readable text of a refusal, adding the position only when it is known and the path
 * only when it is not empty.
 */
#include "codec/decode_error.hpp"

#include <fmt/format.h>

namespace kel_ctrl::codec {

std::string DecodeError::message_with_position() const {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

std::string DecodeError::detail() const {
  if (path.empty()) return message_with_position();
  return fmt::format("{}: {}", path, message_with_position());
}

}  // namespace kel_ctrl::codec
