#pragma once
// A complete HTTP answer built without the HTTP framework, so that error and model code
// need not include it; the API layer turns it into its own response type.
#include <string>
#include <utility>
#include <vector>

namespace kel_ctrl {

struct HttpResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  const std::string* header(std::string_view name) const;
};

}  // namespace kel_ctrl
