#pragma once
// A complete HTTP answer built without the HTTP framework, so that error and model code
// need not include it; the API layer turns it into its own response type.
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kel_ctrl {

class BodyStream;          // http_stream.hpp
class ConnectionTakeover;  // http_stream.hpp

struct HttpResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set: the body is pulled from here chunk by chunk instead of `body` (sent with the answer's
  // own content-length when it has one, else chunked).
  std::shared_ptr<BodyStream> stream;
  // Set on a 101: once the head is written the connection belongs to this continuation.
  std::shared_ptr<ConnectionTakeover> takeover;

  const std::string* header(std::string_view name) const;
};

}  // namespace kel_ctrl
