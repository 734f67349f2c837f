/*
 * Creates share links for sandboxes and answers the requests that come in through them. Creation
 * checks the input, has proxy::create_link make the link and returns its relative URL. Serving
 * goes from the micro id to the sandbox, compares id and slug with the stored record, and then
 * lets the link's configuration choose between a WebSocket relay, an HTTP forward and a file.
 * Errors on the serving path travel as AppError values and become responses in serve_link.
 */
#include <optional>

#include <spdlog/spdlog.h>

#include "api/body.hpp"
#include "api/handler_support.hpp"
#include "api/proxy_handlers.hpp"
#include "models/requests.hpp"
#include "models/views.hpp"
#include "proxy/links.hpp"
#include "proxy/lookups.hpp"
#include "proxy/proxy_manager.hpp"
#include "proxy/routing.hpp"
#include "runtime/blocking.hpp"

namespace kel_ctrl::api {

namespace asio = boost::asio;

namespace {

asio::awaitable<Result<HttpResponse>> handle_link_request_internal(const ApiState& state, const std::string& micro_id,
                                                                   const std::string& slug, Request& req) {
  spdlog::info("Handling link request: micro_id={}, slug={}", proxy::shortened_link_id(micro_id), slug);
  auto manager = *state.manager;  // a handle on the shared manager
  CO_TRY_ASSIGN(sandbox_id, co_await proxy::get_sandbox_by_micro_id(manager, micro_id));
  // The info itself is not used; the call is made for its failure, which ends the request before
  // the record is looked at.
  CO_TRY_ASSIGN(info, co_await manager.get_sandbox(sandbox_id));
  (void)info;
  const auto& persistence = manager.state().persistence;
  // An unchanged record is not parsed again: one stat here instead of a parse on the pool.
  auto record = persistence.cached_sandbox_metadata(sandbox_id);
  // The lambda captures by reference, which holds because this coroutine's frame, with persistence
  // and sandbox_id in it, stays suspended until the load has delivered its result.
  if (!record) {
    auto loaded = co_await runtime::blocking(runtime::shared_pool(),
                                             [&] { return persistence.load_shared_sandbox_metadata(sandbox_id); });
    if (!loaded) co_return std::unexpected(loaded.error());
    record = std::move(*loaded);
  }
  // Only the sandbox's current link serves: an id it replaced no longer opens anything.
  if (record->micro_id != micro_id) co_return std::unexpected(AppError::link_not_found(micro_id));
  // A wrong slug on the right micro id gives the same kind of error as an unknown id; only the
  // text differs.
  if (record->slug != slug)
    co_return std::unexpected(AppError::link_not_found("Slug mismatch for micro-id: " + micro_id));
  if (!record->link_config) co_return std::unexpected(AppError::invalid_link_config("Link configuration not found"));
  const auto& config = *record->link_config;
  // A port wins over a file path, since both port branches return first: a link with port 3000 and
  // a file_path goes to port 3000 and the file is not read. An upgrade request on a link with only
  // a file path falls through to the file branch.
  if (config.port && proxy::is_websocket_upgrade(req)) {
    // An HTTP forward would drop the upgrade: WebSocket apps behind a link get the relay the
    // subdomain route gives them.
    auto ip = co_await proxy::get_sandbox_ip(manager, sandbox_id);
    co_return co_await proxy::ProxyManager::proxy_websocket_to_sandbox(sandbox_id, std::move(ip), *config.port, req,
                                                                      state.routing_timings->websocket_connect);
  }
  if (config.port)
    co_return co_await proxy::ProxyManager::proxy_to_sandbox(manager, sandbox_id, *config.port, req,
                                                             *state.forward_client, std::nullopt);
  if (config.file_path) co_return co_await proxy::ProxyManager::serve_file_from_sandbox(manager, sandbox_id, config);
  co_return std::unexpected(AppError::invalid_link_config("Neither port nor file_path specified"));
}

asio::awaitable<HttpResponse> serve_link(const ApiState& state, Request& req) {
  if (!state.manager) co_return no_manager_error().into_response();
  // Both parameters are dereferenced unchecked, so only routes whose pattern captures micro_id and
  // slug may lead here. The copies live in this frame because the call below holds references to
  // them across its suspensions.
  const std::string micro_id = *req.param("micro_id");
  const std::string slug = *req.param("slug");
  auto answer = co_await handle_link_request_internal(state, micro_id, slug, req);
  if (!answer) co_return answer.error().into_response();
  co_return std::move(*answer);
}

}  // namespace

asio::awaitable<HttpResponse> create_link(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  auto body = co_await read_json_body<models::CreateLinkRequest>(req);
  if (!body) co_return std::move(body).error();
  if (!state.manager) co_return no_manager_error().into_response();
  spdlog::info("Creating link for sandbox: {}", *id);
  // A sandbox_id in the body takes precedence over the one in the path: path a with body b links
  // b. The body's id has not been through path_id, so the chosen one is checked here.
  std::string target = body->sandbox_id.value_or(*id);
  if (auto checked = checked_id(target); !checked) co_return checked.error().into_response();
  auto made = co_await proxy::create_link(*state.manager, std::move(target), std::move(body->link_config));
  if (!made) co_return made.error().into_response();
  // The URL has no host: micro id m1 with slug demo gives /l/m1/demo.
  models::LinkInfo info{.micro_id = made->micro_id,
                        .url = "/l/" + made->micro_id + "/" + made->slug,
                        .sandbox_id = made->sandbox_id,
                        .slug = made->slug};
  co_return record_response(201, info);
}

// The trailing path is not needed: the request goes on with its own URI.
asio::awaitable<HttpResponse> handle_link_request(const ApiState& state, Request& req) {
  co_return co_await serve_link(state, req);
}

asio::awaitable<HttpResponse> handle_link_request_with_path(const ApiState& state, Request& req) {
  co_return co_await serve_link(state, req);
}

}  // namespace kel_ctrl::api
