/*
 * Turns a registration request into JSON and posts it to the cloud with a bearer token, through a
 * single call to the HTTP client. The outcome is reduced to success or an error text: a transport
 * failure and a non-success status both come back as a failed result.
 */
#include "registration/registration.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "utils/text.hpp"

namespace kel_ctrl::registration {

std::string to_json(const BackendServerRegistrationRequest& r) {
  nlohmann::ordered_json j;
  j["id"] = r.id;
  j["hostname"] = r.hostname;
  j["region"] = r.region;
  j["status"] = r.status;
  j["supportsSqlite"] = r.supports_sqlite;
  j["supportsDuckdb"] = r.supports_duckdb;
  if (r.connection_url) j["connectionUrl"] = *r.connection_url;
  if (r.kind) j["kind"] = *r.kind;
  if (r.name) j["name"] = *r.name;
  // Invalid UTF-8 in a member is replaced with U+FFFD; the default handler would make dump throw.
  // The indent of -1 keeps the output on one line.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

boost::asio::awaitable<general::Result<void>> register_backend(std::string cloud_url, std::string token,
                                                               BackendServerRegistrationRequest request) {
  http::Request req;
  req.method = "POST";
  req.url = utils::trim_trailing_slashes(cloud_url) + "/internal/kel-ctrl/backend-servers/register";
  req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  req.body = to_json(request);
  req.connect_timeout = kRegisterTimeout;
  req.total_timeout = kRegisterTimeout;
  auto sent = co_await http::send(std::move(req));
  if (!sent) co_return general::fail(sent.error().message);
  if (sent->success()) co_return general::Result<void>{};
  // The reply's body goes into the message, so the caller sees the server's own explanation beside
  // the status.
  co_return general::fail(
      fmt::format("backend registration failed ({}): {}", utils::status_text(sent->status), sent->body));
}

}  // namespace kel_ctrl::registration
