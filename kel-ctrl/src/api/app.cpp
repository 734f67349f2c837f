/*
 * Builds the API's route table and sends each request through a fixed chain of layers towards one
 * handler. create_app fills a Router once and stores it with the state in a const App that
 * requests share. For each request, handle enters the trace, request id, CORS and subdomain proxy
 * layers; route then matches the path and puts the JWT layer before protected ones, and dispatch
 * picks the handler by method. Each layer gets the next step as a callback and the same Request by
 * reference, so changes made early are seen further in.
 */
#include "api/app.hpp"

#include "api/auth.hpp"
#include "api/file_handlers.hpp"
#include "api/handlers.hpp"
#include "api/proxy_handlers.hpp"
#include "api/sandbox_handlers.hpp"
#include "api/relay_handlers.hpp"
#include "api/settings_handler.hpp"
#include "api/shell_stream.hpp"
#include "api/sqlite_handlers.hpp"
#include "api/storage_handlers.hpp"

namespace kel_ctrl::api {

// The state only decides whether the auth proxy paths exist; the rest of the table is the same for
// every configuration. Entries that name no group or body limit take the defaults of Route.
std::vector<Route> route_table(const ApiState& state) {
  std::vector<Route> routes;
  // Without an auth server URL these six entries are left out, so a request for /api/auth finds no
  // match and ends as a 404. Each of the three prefixes is listed twice, bare and with a wildcard
  // tail.
  if (state.auth_server_url) {
    for (auto path : {"/api/auth", "/api/auth/*path", "/api/api-keys", "/api/api-keys/*path",
                      "/api/users/features", "/api/users/features/*path"})
      routes.push_back({Method::Any, path, proxy_to_auth, Group::Public});
  }
  routes.push_back({Method::Get, "/health", health_check, Group::Public});
  routes.push_back({Method::Get, "/capabilities", get_capabilities, Group::Public});
  routes.push_back({Method::Get, "/l/:micro_id/:slug", handle_link_request, Group::Public});
  routes.push_back({Method::Get, "/l/:micro_id/:slug/*path", handle_link_request_with_path, Group::Public});
  // POST is registered only for the form with a tail. A POST to /l/a/b fits the GET-only pattern
  // above and gets a 405 from dispatch, not a 404.
  routes.push_back({Method::Post, "/l/:micro_id/:slug/*path", handle_link_request_with_path, Group::Public});
  // Protected routes follow here in table order as their handlers land.
  // Sandbox lifecycle, settings, dialect, maintenance, exec and JSON upload routes.
  routes.push_back({Method::Get, "/sandboxes", list_sandboxes});
  routes.push_back({Method::Post, "/sandboxes", create_sandbox});
  // This literal path also fits /sandboxes/:id, so which handler answers GET /sandboxes/inactive
  // depends on the precedence Router::match gives to literal segments.
  routes.push_back({Method::Get, "/sandboxes/inactive", list_inactive_sandboxes});
  routes.push_back({Method::Post, "/sandboxes/reconcile-hosts", reconcile_hosts});
  routes.push_back({Method::Get, "/sandboxes/:id", get_sandbox});
  routes.push_back({Method::Patch, "/sandboxes/:id", update_sandbox});
  routes.push_back({Method::Delete, "/sandboxes/:id", delete_sandbox});
  routes.push_back({Method::Get, "/sandboxes/:id/internal-url", get_sandbox_internal_url});
  routes.push_back({Method::Post, "/sandboxes/:id/stop", stop_sandbox});
  routes.push_back({Method::Post, "/sandboxes/:id/start", start_sandbox});
  routes.push_back({Method::Post, "/sandboxes/:id/restart", restart_sandbox});
  routes.push_back({Method::Post, "/sandboxes/:id/resize", resize_sandbox});
  routes.push_back({Method::Post, "/sandboxes/:id/checkpoint", checkpoint_sandbox});
  routes.push_back({Method::Post, "/sandboxes/:id/restore", restore_sandbox});
  routes.push_back({Method::Post, "/sandboxes/:id/kill", kill_sandbox});
  routes.push_back({Method::Post, "/sandboxes/:id/force-stop", force_stop_sandbox});
  routes.push_back({Method::Post, "/sandboxes/:id/execute", execute_command});
  routes.push_back({Method::Post, "/sandboxes/:id/backup", backup_sandbox});
  routes.push_back({Method::Get, "/sandboxes/:id/files", list_files});
  routes.push_back({Method::Post, "/sandboxes/:id/files", upload_file_multipart});
  routes.push_back({Method::Post, "/sandboxes/:id/files/upload", upload_file_json});
  routes.push_back({Method::Get, "/sandboxes/:id/files/*file_path", download_file});
  routes.push_back({Method::Delete, "/sandboxes/:id/files/*file_path", delete_file});
  routes.push_back({Method::Get, "/sandboxes/:id/logs", get_logs});
  routes.push_back({Method::Get, "/sandboxes/:id/macos-bootstrap", get_macos_bootstrap_command});
  routes.push_back({Method::Get, "/sandboxes/:id/macos-status", get_macos_status});
  routes.push_back({Method::Get, "/sandboxes/:id/shell-stream", shell_stream_ws});
  routes.push_back({Method::Get, "/deployed-sandboxes/:id/shell-stream", shell_stream_ws});
  routes.push_back({Method::Post, "/sandboxes/:id/shell-session", create_shell_session});
  routes.push_back({Method::Post, "/sandboxes/:id/display-session", create_display_session});
  routes.push_back({Method::Get, "/sandboxes/:id/mounts", list_mounts});
  routes.push_back({Method::Post, "/sandboxes/:id/mounts", add_mount});
  routes.push_back({Method::Delete, "/sandboxes/:id/mounts/*mount_path", remove_mount});
  routes.push_back({Method::Post, "/sandboxes/from-archive", create_from_archive});
  routes.push_back({Method::Post, "/sandboxes/:id/replace-mount", replace_mount});
  routes.push_back({Method::Post, "/sandboxes/:id/export-rootfs-tar", export_rootfs_tar});
  routes.push_back({Method::Post, "/sandboxes/:id/snapshot-image", snapshot_sandbox_to_image});
  // The initializer is positional, so the group has to be spelled out here to reach the body limit
  // that follows it.
  routes.push_back({Method::Post, "/archives/local", write_local_archive, Group::Protected, kArchiveBodyLimit});
  routes.push_back({Method::Post, "/host/tovvm/upgrade", upgrade_host_tovvm, Group::Protected, kUpgradeBodyLimit});
  routes.push_back({Method::Post, "/images/prewarm", prewarm_image});
  routes.push_back({Method::Get, "/images/prewarm/status", prewarm_image_status});
  routes.push_back({Method::Post, "/sandbox-deploy", compat_deploy});
  routes.push_back({Method::Get, "/deployed-sandboxes", compat_list_sandboxes});
  routes.push_back({Method::Get, "/deployed-sandboxes/:id", compat_get_sandbox});
  routes.push_back({Method::Delete, "/deployed-sandboxes/:id", compat_delete_sandbox});
  routes.push_back({Method::Post, "/sandbox/:id/exec", compat_exec});
  routes.push_back({Method::Post, "/sandbox/:id/stop", compat_stop});
  routes.push_back({Method::Post, "/sandbox/:id/start", compat_start});
  routes.push_back({Method::Post, "/sandbox/:id/read-file", compat_read_file});
  routes.push_back({Method::Post, "/sandbox/:id/write-file", compat_write_file});
  routes.push_back({Method::Get, "/sandboxes/:id/proxy", list_proxies});
  routes.push_back({Method::Post, "/sandboxes/:id/proxy", create_proxy});
  routes.push_back({Method::Delete, "/sandboxes/:id/proxy", delete_proxy});
  routes.push_back({Method::Post, "/sandboxes/:id/expose", expose_sandbox});
  routes.push_back({Method::Post, "/sandboxes/:id/unexpose", unexpose_sandbox});
  routes.push_back({Method::Post, "/sandboxes/:id/links", create_link});
  routes.push_back({Method::Post, "/service-routes", upsert_service_route});
  routes.push_back({Method::Post, "/networks/reconcile-membership", reconcile_network_membership});
  routes.push_back({Method::Post, "/host/stage-eu1/ingress/apply", apply_stage_eu1_ingress});
  routes.push_back({Method::Get, "/sqlite", list_sqlite_databases});
  routes.push_back({Method::Post, "/sqlite", create_sqlite_database});
  routes.push_back({Method::Get, "/sqlite/:id", get_sqlite_database});
  routes.push_back({Method::Delete, "/sqlite/:id", delete_sqlite_database});
  routes.push_back({Method::Post, "/sqlite/:id/exec", exec_sqlite_database});
  routes.push_back({Method::Post, "/sqlite/:id/snapshot", snapshot_sqlite_database});
  routes.push_back({Method::Post, "/sqlite/:id/restore", restore_sqlite_database});
  return routes;
}

std::shared_ptr<const App> create_app(ApiState state) {
  // The table is built in its own statement because it reads state. Inside the call below, the
  // move could happen first, as C++ leaves the order of arguments unspecified, and auth_server_url
  // might then be read from a moved-from object.
  auto routes = route_table(state);
  return create_app(std::move(state), std::move(routes));
}

std::shared_ptr<const App> create_app(ApiState state, std::vector<Route> routes) {
  Router router;
  for (auto& r : routes) router.add(std::move(r));
  return std::make_shared<const App>(std::move(state), std::move(router));
}

// The coroutine holds req by reference and the callbacks capture this, so the caller must keep
// both the request and the App alive until the awaitable finishes.
boost::asio::awaitable<HttpResponse> App::handle(Request& req) const {
  // Runs before the outermost layer, so the trace layer already sees the request as this call
  // leaves it.
  ensure_request_id(req);
  co_return co_await inject_trace_id_middleware(req, [this](Request& r) {
    return propagate_request_id_middleware(r, [this](Request& r2) { return cors_and_inner(r2); });
  });
}

// CORS wraps the subdomain proxy, so a proxied answer passes back through it just as a routed one
// does, 404 and 405 included. The outer callback is a plain function that returns an awaitable not
// yet started; the inner closure is a temporary that ends with it, so the proxy layer has to keep
// its own copy.
boost::asio::awaitable<HttpResponse> App::cors_and_inner(Request& req) const {
  co_return co_await cors_middleware(req, [this](Request& r) {
    return subdomain_proxy_middleware(state_, r, [this](Request& r2) { return route(r2); });
  });
}

// Matching comes before authentication: an unknown path gives a 404 with or without a token. On a
// protected path the JWT layer runs before the method is looked at, so a wrong method there
// reaches the 405 only once that layer calls dispatch.
boost::asio::awaitable<HttpResponse> App::route(Request& req) const {
  auto m = router_.match(req.path);
  if (!m) {
    HttpResponse not_found;
    not_found.status = 404;
    co_return not_found;
  }
  // Set before the JWT layer runs, so both that layer and the handler can read the path
  // parameters.
  req.params = std::move(m->params);
  const Router::PathEntry* path = m->path;
  // The group is read from the path entry, not from the method's entry, so methods sharing one
  // pattern also share its protection.
  if (path->group == Group::Protected)
    co_return co_await jwt_auth_middleware(state_, req, [this, path](Request& r) { return dispatch(path, r); });
  co_return co_await dispatch(path, req);
}

boost::asio::awaitable<HttpResponse> App::dispatch(const Router::PathEntry* path, Request& req) const {
  const Router::Entry* entry = path->find(req.method);
  if (!entry) {
    HttpResponse resp;
    resp.status = 405;
    resp.headers.emplace_back("allow", path->allow());
    co_return resp;
  }
  // The limit belongs to the matched method and is known only now, so it must be set before the
  // handler starts reading the body.
  req.body_limit = entry->body_limit;
  HttpResponse resp = co_await entry->handler(state_, req);
  if (req.method == "HEAD") {
    // The length GET would send; the server writes no body after it.
    if (!resp.header("content-length") && !resp.stream)
      resp.headers.emplace_back("content-length", std::to_string(resp.body.size()));
    // Dropped only after the length was taken: a 120-byte body gives content-length 120, while
    // clearing first would announce 0. A streamed answer without a length header gets none, since
    // resp.body does not hold its size.
    resp.body.clear();
    resp.stream.reset();
  }
  co_return resp;
}

}  // namespace kel_ctrl::api
