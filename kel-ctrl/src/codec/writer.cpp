/*
 * Serialises finished JSON values on one line, swapping invalid UTF-8 for the replacement
 * character rather than throwing.
 */
#include "codec/writer.hpp"

namespace kel_ctrl::codec {

std::string dump_compact(const nlohmann::ordered_json& v) {
  // An indent of -1 keeps the text on one line, and false leaves non-ASCII characters unescaped.
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump_compact(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kel_ctrl::codec
