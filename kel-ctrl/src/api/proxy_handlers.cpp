/*
 * Answers the routes that list, create and delete a sandbox's proxies and that switch its remote
 * access. The handlers check the request first, then the manager, then do the work, and the first
 * failure becomes the answer. Creating and deleting change local state first; only when that
 * succeeds do they start a background task that tells the cloud, so a failure there is logged and
 * does not alter the response.
 */
#include "api/proxy_handlers.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "api/body.hpp"
#include "api/handler_support.hpp"
#include "codec/writer.hpp"
#include "models/requests.hpp"
#include "proxy/cloud_records.hpp"
#include "proxy/create_proxy.hpp"

namespace kel_ctrl::api {

namespace asio = boost::asio;

namespace {

// Completion handler for the spawned cloud tasks: asio passes a null pointer when the task ended
// without an exception. Rethrowing is the way to reach the message, and the second catch covers
// exceptions not derived from std::exception.
void log_cloud_task_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    spdlog::error("Cloud sync task failed: {}", ex.what());
  } catch (...) {
    spdlog::error("Cloud sync task failed");
  }
}

// The caller's Authorization value, passed on to the cloud only when it is plain header text.
std::optional<std::string> caller_authorization(const Request& req) {
  const std::string* value = req.header("authorization");
  if (!value || !is_visible_ascii(*value)) return std::nullopt;
  return *value;
}

// Dereferences cloud_url, so callers must have tested it first. The internal key is handed on only
// when internal_key_configured() says so; otherwise the field stays empty.
proxy::CloudRecordTarget cloud_target(const ApiState& state, const Request& req) {
  return {.cloud_url = *state.cloud_url,
          .internal_key = state.internal_key_configured() ? state.internal_api_key : std::nullopt,
          .caller_authorization = caller_authorization(req)};
}

// The last of several equal names wins: subdomain=a&subdomain=b gives b. An absent name gives
// nothing, which differs from a name with an empty value.
std::optional<std::string> last_query_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                                            std::string_view name) {
  std::optional<std::string> out;
  for (const auto& [k, v] : pairs)
    if (k == name) out = v;
  return out;
}

// Shared by expose_sandbox, which passes true, and unexpose_sandbox, which passes false.
asio::awaitable<HttpResponse> set_exposure(ApiState state, Request& req, bool value) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  if (!state.manager) co_return no_manager_error().into_response();
  auto info = co_await state.manager->set_remotely_accessible(*id, value);
  if (!info) co_return info.error().into_response();
  co_return record_response(200, *info);
}

}  // namespace

asio::awaitable<HttpResponse> list_proxies(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  if (!state.manager) co_return no_manager_error().into_response();
  // Looked up for its failure alone: an unknown sandbox gets an error instead of an empty list.
  auto found = co_await state.manager->get_sandbox(*id);
  if (!found) co_return found.error().into_response();
  auto entries = co_await state.manager->state().proxy_index.get_proxies_by_sandbox(*id);
  models::ListProxiesResponse out{sandbox::SandboxManager::list_proxies(entries, state.api_hostname)};
  co_return record_response(200, out);
}

asio::awaitable<HttpResponse> create_proxy(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  auto body = co_await read_json_body<models::CreateProxyRequest>(req);
  if (!body) co_return std::move(body).error();
  if (!state.manager) co_return no_manager_error().into_response();

  spdlog::info("Creating proxy for sandbox: {}, port: {}, is_public: {}", *id, body->port, body->is_public);
  const std::string domain = state.api_hostname.value_or("localhost");
  // Only a verified token names an account: an unverified claim could claim anyone's.
  const std::optional<std::string> account_id = req.identity.account_id;
  // A public proxy may be made without an account. A private one is refused here, before anything
  // has been created.
  if (!body->is_public && !account_id)
    co_return AppError::invalid_request("Private endpoints require an account context. Please log in with an account.")
        .into_response();

  proxy::ProxyRequest wanted{.sandbox_id = *id,
                             .domain = domain,
                             .port = body->port,
                             .account_id = account_id,
                             .is_public = body->is_public};
  auto made = co_await proxy::create_proxy_for_sandbox(req.headers, state.manager,
                                                       std::move(wanted));
  if (!made) co_return made.error().into_response();

  // The record has to name a backend server, so without a cloud URL and a server id the proxy is
  // known only locally.
  if (state.cloud_url && state.backend_server_id) {
    proxy::ProxyEndpointRecord record{.sandbox_id = *id,
                                      .subdomain = made->subdomain,
                                      .port = body->port,
                                      .is_public = body->is_public,
                                      .backend_server_id = *state.backend_server_id,
                                      .account_id = account_id};
    auto task = proxy::create_proxy_endpoint(std::move(record), cloud_target(state, req), *state.cloud_record_timings);
    // An asio awaitable does not start until it is spawned. The spawned task runs on this
    // request's executor and the 201 does not wait for it.
    asio::co_spawn(co_await asio::this_coro::executor, std::move(task), log_cloud_task_failure);
  }
  co_return record_response(201, *made);
}

asio::awaitable<HttpResponse> delete_proxy(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  auto pairs = query_pairs(req);
  if (!pairs) co_return std::move(pairs).error();
  if (!state.manager) co_return no_manager_error().into_response();
  auto subdomain = last_query_value(*pairs, "subdomain");
  if (!subdomain) co_return AppError::invalid_request("subdomain query parameter is required").into_response();
  spdlog::info("Deleting proxy for sandbox {}: subdomain={}", *id, *subdomain);

  // Sandbox, entry and owner are checked before anything is stopped, so that a refused request
  // ends no tunnel or forward (of this sandbox or another).
  auto found = co_await state.manager->get_sandbox(*id);
  if (!found) co_return found.error().into_response();
  auto& index = state.manager->state().proxy_index;
  // The lookup goes by subdomain alone and can find another sandbox's entry; the sandbox_id
  // comparison below ties the entry to the sandbox in the path.
  auto entry = co_await index.get_proxy_by_subdomain(*subdomain);
  if (!entry) co_return AppError::invalid_request(fmt::format("Proxy {} not found", *subdomain)).into_response();
  if (entry->sandbox_id != *id)
    co_return AppError::invalid_request(fmt::format("Proxy {} does not belong to sandbox {}", *subdomain, *id))
        .into_response();

  // The port comes from the entry because the request names only the subdomain.
  co_await state.manager->kill_ssh_tunnel(*id, entry->port);
  if (state.environment != "production") {
    // The forward made for this entry, found by its subdomain: a refresh may since have
    // recorded another host port in the entry.
    auto& forwards = *state.manager->state().port_forwards;
    // Declared outside the block so that the handle is taken out under the write lock while
    // abort() runs after the guard is gone.
    std::optional<proxy::AbortHandle> task;
    {
      auto guard = co_await forwards.lock.write();
      task = proxy::take_port_forward(forwards, *subdomain);
    }
    if (task) task->abort();
  }

  // The last local step: the cloud task below starts only when the entry has been removed.
  auto removed = co_await index.remove_proxy(*subdomain);
  if (!removed) co_return removed.error().into_response();

  // Unlike creation, this needs no backend server id, as the subdomain alone names the record.
  if (state.cloud_url) {
    auto task = proxy::delete_proxy_endpoint(*subdomain, cloud_target(state, req), *state.cloud_record_timings);
    asio::co_spawn(co_await asio::this_coro::executor, std::move(task), log_cloud_task_failure);
  }
  co_return empty_response(204);
}

asio::awaitable<HttpResponse> expose_sandbox(ApiState state, Request& req) {
  co_return co_await set_exposure(std::move(state), req, true);
}

asio::awaitable<HttpResponse> unexpose_sandbox(ApiState state, Request& req) {
  co_return co_await set_exposure(std::move(state), req, false);
}

}  // namespace kel_ctrl::api
