/*
 * Finds the first header whose name matches without regard to case, returning a pointer into
 * `headers`.
 */
#include "http_response.hpp"

#include <strings.h>

namespace kel_ctrl {

const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return &v;
  }
  return nullptr;
}

}  // namespace kel_ctrl
