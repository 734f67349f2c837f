/*
 * Applies a settings change to one sandbox, then sees that the ports listed in the request have
 * proxies. `update_sandbox` decodes the body, has the sandbox layer apply it, and passes the ports
 * to `open_port_proxies`, which reuses entries from the proxy index and requests new ones for the
 * rest. The order matters: a refused update ends the request before a proxy is touched. A proxy
 * that cannot be made is logged and left out of the answer, while the update stands.
 */
#include "api/settings_handler.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "api/body.hpp"
#include "api/layers.hpp"
#include "codec/writer.hpp"
#include "models/requests.hpp"
#include "proxy/create_proxy.hpp"
#include "sandbox/update_settings.hpp"

namespace kel_ctrl::api {

namespace {

// The index keys entries by subdomain, so the hostname is put together here: "a" under "localhost"
// gives "a.localhost".
models::ProxyInfo existing_info(const std::string& subdomain, const persistence::ProxyEntry& entry,
                                const std::string& id, const std::string& domain) {
  models::ProxyInfo info;
  info.subdomain = subdomain;
  info.hostname = subdomain + "." + domain;
  info.sandbox_id = id;
  info.port = entry.port;
  info.is_public = entry.is_public;
  return info;
}

// One proxy per distinct listed port: the first existing entry for it, else a new public one.
boost::asio::awaitable<std::vector<models::ProxyInfo>> open_port_proxies(const Request& req, ApiState state,
                                                                         const std::string& id,
                                                                         const std::vector<std::uint16_t>& ports) {
  const std::string domain = state.api_hostname.value_or("localhost");
  auto existing = co_await state.manager->state().proxy_index.get_proxies_by_sandbox(id);
  std::vector<models::ProxyInfo> out;
  std::set<std::uint16_t> seen;
  for (auto port : ports) {
    // A port listed twice is handled once: [80, 80, 443] gives at most two proxies, in order of
    // first mention. `existing` was read before the loop and does not show proxies made in it, so
    // this set is what prevents a second one.
    if (!seen.insert(port).second) continue;
    auto hit = std::find_if(existing.begin(), existing.end(), [&](const auto& e) { return e.second.port == port; });
    if (hit != existing.end()) {
      spdlog::info("Proxy already exists for sandbox {} port {} — skipping", id, port);
      out.push_back(existing_info(hit->first, hit->second, id, domain));
      continue;
    }
    proxy::ProxyRequest wanted{.sandbox_id = id, .domain = domain, .port = port, .account_id = std::nullopt,
                               .is_public = true};
    auto made = co_await proxy::create_proxy_for_sandbox(req.headers, state.manager,
                                                         std::move(wanted));
    if (!made) {
      spdlog::warn("Failed to create proxy for port {} on sandbox {}: {}", port, id, made.error().message());
      continue;
    }
    out.push_back(std::move(*made));
  }
  co_return out;
}

}  // namespace

boost::asio::awaitable<HttpResponse> update_sandbox(ApiState state, Request& req) {
  const std::string id = *req.param("id");
  auto body = co_await read_json_body<models::UpdateSandboxRequest>(req);
  if (!body) co_return std::move(body).error();
  if (!state.manager) co_return AppError::internal_error("sandbox manager is not available").into_response();

  // Copied out because the body is moved into the update below. An absent list and an empty one
  // both end up opening nothing.
  std::optional<std::vector<std::uint16_t>> ports = body->open_ports;
  spdlog::info("Updating sandbox: {}", id);
  auto updated = co_await sandbox::update_sandbox(*state.manager, id, std::move(*body));
  if (!updated) co_return updated.error().into_response();

  std::vector<models::ProxyInfo> proxies;
  if (ports) proxies = co_await open_port_proxies(req, state, id, *ports);

  nlohmann::json answer = codec::to_sorted_json(*updated);
  // The key is left out when there is nothing to list, which includes the case where each
  // requested proxy failed.
  if (!proxies.empty()) answer["proxies"] = codec::to_sorted_json(proxies);
  co_return json_response(200, answer);
}

}  // namespace kel_ctrl::api
