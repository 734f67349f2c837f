// Service routes for Traefik, and the reconciliation of network members.
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "api/body.hpp"
#include "api/handler_support.hpp"
#include "api/layers.hpp"
#include "api/proxy_handlers.hpp"
#include "api/routing_bodies.hpp"
#include "network_client/network_client.hpp"
#include "proxy/service_routes.hpp"

namespace kel_ctrl::api {

namespace asio = boost::asio;

// Passes the daemon's own settings and the parsed body to the route writer. Without a configured
// directory `dynamic_config_dir` stays empty, and it is left to the writer to deal with that.
// `proxySubdomain` is present in every successful answer, as null when there is none.
asio::awaitable<HttpResponse> upsert_service_route(ApiState state, Request& req) {
  auto body = co_await read_json_body<proxy::UpsertServiceRouteRequest>(req);
  if (!body) co_return std::move(body).error();
  proxy::ServiceRouteSettings settings{.dynamic_config_dir = std::nullopt,
                                       .public_proxy_domain = state.public_proxy_domain};
  if (state.traefik_dynamic_config_dir) settings.dynamic_config_dir = *state.traefik_dynamic_config_dir;
  auto done = co_await proxy::upsert_service_route_inner(std::move(settings), std::move(*body));
  if (!done) co_return done.error().into_response();
  // A generic value: its keys come out sorted.
  nlohmann::json out = {{"serviceId", done->service_id},
                        {"configPath", done->config_path},
                        {"backendUrl", done->backend_url},
                        {"proxySubdomain", done->proxy_subdomain ? nlohmann::json(*done->proxy_subdomain)
                                                                 : nlohmann::json()}};
  co_return json_response(200, out);
}

// Asks the cloud for the members, keeps the local ones and exposes those sandboxes of this daemon
// that are not yet exposed. It only ever turns access on: a sandbox that is no longer a member
// keeps its setting. A second run finds the exposed ones done and counts them in
// `already_exposed`.
asio::awaitable<HttpResponse> reconcile_network_membership(ApiState state, Request&) {
  if (!state.cloud_url)
    co_return AppError::invalid_request(
        "TOVU_CLOUD_URL is not configured on this daemon \u2014 cannot reach the cloud to list network members")
        .into_response();
  if (!state.cloud_bearer)
    co_return AppError::invalid_request(
        "On-demand reconciliation is unavailable in this mode (no daemon-supervised JWT). Restart this daemon "
        "under tovvmd.")
        .into_response();
  if (!state.manager) co_return no_manager_error().into_response();
  const std::string token = state.cloud_bearer->get();
  auto members = co_await network_client::list_my_members(*state.cloud_url, token);
  if (!members) co_return members.error().into_response();

  // A set, so a sandbox listed more than once counts once. Three local rows for two sandboxes give
  // `members_seen` 3 and `local_members_seen` 2.
  std::set<std::string> local;
  for (const auto& m : *members)
    if (m.sandbox_kind == "local") local.insert(m.sandbox_ref);

  std::uint64_t already = 0;
  std::vector<std::string> newly;
  std::vector<std::string> failures;
  for (const auto& info : co_await state.manager->list()) {
    // Members that this daemon does not list are passed over and show up in neither
    // `newly_exposed` nor `failures`.
    if (!local.contains(info.id)) continue;
    if (info.remotely_accessible) {
      ++already;
      continue;
    }
    // One failure does not stop the rest. It is collected as `id: message` and the reply is still
    // 200, so a client has to look at `failures`.
    auto set = co_await state.manager->set_remotely_accessible(info.id, true);
    if (!set) {
      failures.push_back(fmt::format("{}: {}", info.id, set.error().message()));
      continue;
    }
    spdlog::info("reconcile_network_membership: auto-exposed network-member sandbox (on-demand) sandbox_id={}",
                 info.id);
    newly.push_back(info.id);
  }
  // An ordered value keeps the keys as written here, unlike the sorted ones of the service route's
  // answer.
  nlohmann::ordered_json out = {{"members_seen", members->size()},
                                {"local_members_seen", local.size()},
                                {"already_exposed", already},
                                {"newly_exposed", newly},
                                {"failures", failures}};
  co_return ordered_json_response(200, out);
}

// The body is parsed first, so a malformed request gets its own error; a well-formed one is
// refused.
asio::awaitable<HttpResponse> apply_stage_eu1_ingress(ApiState, Request& req) {
  auto body = co_await read_json_body<StageEu1IngressApplyRequest>(req);
  if (!body) co_return std::move(body).error();
  co_return AppError::invalid_request("stage-eu1 ingress apply is supported only on Linux hosts").into_response();
}

}  // namespace kel_ctrl::api
