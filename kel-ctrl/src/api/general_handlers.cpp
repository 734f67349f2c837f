#include "api/handlers.hpp"
#include "api/layers.hpp"

namespace kel_ctrl::api {

boost::asio::awaitable<HttpResponse> health_check(const ApiState&, Request&) {
  HttpResponse resp;
  resp.headers.emplace_back("content-type", "application/json");
  resp.body = R"({"status":"ok"})";
  co_return resp;
}

boost::asio::awaitable<HttpResponse> get_capabilities(ApiState, Request&) {
  // Fixed: clients learn what this host build offers, not what the registry holds right now.
  const nlohmann::json supported = {"apple_container", "apple_virt"};
  const nlohmann::json archive = supported;
  co_return json_response(200, {{"archiveSupportedDrivers", archive},
                                {"defaultDriver", supported.front()},
                                {"supportedDrivers", supported},
                                {"targetOs", "macos"}});
}

}  // namespace kel_ctrl::api
