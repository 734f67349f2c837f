#include "api/layers.hpp"

namespace kel_ctrl::api {

// Sandbox subdomains are served once the proxying subsystem lands; until then no request
// belongs to one.
boost::asio::awaitable<HttpResponse> subdomain_proxy_middleware(ApiState, Request& req, Next next) {
  co_return co_await next(req);
}

}  // namespace kel_ctrl::api
