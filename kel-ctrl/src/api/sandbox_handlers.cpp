// The sandbox lifecycle routes, command execution and the JSON upload.
#include "api/sandbox_handlers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "utils/base64.hpp"
#include "api/body.hpp"
#include "api/handler_support.hpp"
#include "api/layers.hpp"
#include "api/router.hpp"
#include "codec/writer.hpp"
#include "command_queue/messages.hpp"
#include "error.hpp"
#include "persistence/persistence_manager.hpp"
#include "proxy/lookups.hpp"
#include "runtime/sleep.hpp"
#include "utils/debug_quote.hpp"
#include "utils/unicode_text.hpp"

namespace kel_ctrl::api {
namespace asio = boost::asio;
using models::SandboxInfo;

// Wrapping a present value in Some(...) keeps it apart from an absent one in the log: a slug
// spelled None prints inside Some, while no slug prints a bare None.
std::string debug_option(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", utils::debug_quoted(*v)) : std::string("None");
}

std::string debug_option(const std::optional<driver::BackendType>& v) {
  return v ? fmt::format("Some({})", driver::debug_name(*v)) : std::string("None");
}

namespace {

// Form decoding of one query component: `+` is a blank, %XX a byte.
std::string form_decode(std::string_view text) {
  // Plus signs must be replaced before the percent decoding. With `a+b%2Bc` this gives `a b+c`; in
  // the other order the encoded plus would also turn into a blank.
  std::string plus;
  plus.reserve(text.size());
  for (char c : text) plus += c == '+' ? ' ' : c;
  return percent_decode(plus);
}

std::string virt_network_address() {
  auto v = env_value("TOVU_VIRT_NETWORK_ADDRESS");
  if (v) {
    auto b = v->find_first_not_of(" \t\r\n"), e = v->find_last_not_of(" \t\r\n");
    if (b != std::string::npos) return v->substr(b, e - b + 1);
  }
  return "10.88.0.1";
}

// Maps the internal phase to the word clients see in the `provisioning` key. These words are part
// of the response format, so renaming a Kind must not change them. The return after the switch
// answers for a value outside the listed kinds, with the same word as Starting.
std::string_view provisioning_name(const sandbox::RestartPhase& phase) {
  switch (phase.kind) {
    case sandbox::RestartPhase::Kind::Starting: return "downloading_image";
    case sandbox::RestartPhase::Kind::WarmingUp: return "booting";
    case sandbox::RestartPhase::Kind::Ready: return "ready";
    case sandbox::RestartPhase::Kind::Failed: return "failed";
  }
  return "downloading_image";
}

// Completion handler of the spawned restart task. co_spawn hands over a null pointer when the
// coroutine ended normally, so that case has nothing to log; otherwise the exception has to be
// rethrown to get at its text.
void log_restart_task_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    spdlog::error("Background restart task failed: {}", ex.what());
  }
}

}  // namespace

// --- request reading -------------------------------------------------------------------

std::expected<std::string, HttpResponse> path_id(const Request& req) {
  const std::string* id = req.param("id");
  if (!id) return std::unexpected(body_refusal(400, "Invalid URL: missing path parameter `id`"));
  // get_sandbox and restart_sandbox echo the id into JSON, and nlohmann's serializer throws by
  // default on invalid UTF-8, so such bytes are refused here with a 400.
  if (!utils::is_valid_utf8(*id))
    return std::unexpected(body_refusal(400, "Invalid URL: Cannot parse the path parameter `id` as UTF-8 text"));
  return *id;
}

HttpResponse query_refusal(std::string_view reason) {
  return body_refusal(400, fmt::format("Failed to deserialize query string: {}", reason));
}

// Returns the pairs in the order they were sent, repeats included, so that each handler can refuse
// a duplicate of a field it knows and ignore keys it doesn't. `a=1&&b` gives (a, 1) and (b,
// empty): empty parts are dropped, and a key without `=` gets an empty value.
std::expected<std::vector<std::pair<std::string, std::string>>, HttpResponse> query_pairs(const Request& req) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!req.query) return out;
  std::string_view rest = *req.query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (part.empty()) continue;
    // The text is split first and decoded after, so an encoded `%26` or `%3D` stays part of its
    // key or value. Only the first `=` separates: `k=a=b` has the value `a=b`.
    auto eq = part.find('=');
    std::string key = form_decode(part.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(part.substr(eq + 1));
    if (!utils::is_valid_utf8(key) || !utils::is_valid_utf8(value))
      return std::unexpected(query_refusal("invalid UTF-8 in the query string"));
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

// Reads a decimal port. One leading plus is accepted, so `+80` is 80, but a lone `+` counts as
// empty and `-1` fails on its first character. Leading zeros do no harm: `00080` is 80.
std::expected<std::uint16_t, std::string> parse_u16(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit also keeps the arithmetic in range: v is at most 65535 before a
    // step, so it can reach 655359 at most, far below the 32-bit limit. `65536` goes from 6553 to
    // 65536 and is refused.
    if (v > 65535) return std::unexpected("number too large to fit in target type");
  }
  return static_cast<std::uint16_t>(v);
}

// A malformed id gets the same not-found error as an unknown sandbox. The operations run this
// check before handing the id to the manager or dispatcher for their main work.
Result<void> checked_id(const std::string& id) {
  if (!persistence::is_valid_sandbox_id(id)) return std::unexpected(AppError::sandbox_not_found(id));
  return {};
}

AppError no_manager_error() { return AppError::internal_error("Sandbox manager is not available"); }

HttpResponse empty_response(unsigned status) {
  HttpResponse r;
  r.status = status;
  return r;
}

// Takes ordered_json because it keeps keys in insertion order, whereas plain nlohmann::json sorts
// them. Use it where the order of keys in the body matters.
HttpResponse ordered_json_response(unsigned status, const nlohmann::ordered_json& value) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("content-type", "application/json");
  r.body = codec::dump_compact(value);
  return r;
}

// --- shared bodies ---------------------------------------------------------------------

namespace {
// Shell streams are kept under the sandbox's own id; a path may name the sandbox by its slug.
// Resolved without the lookup, which would bring a stopped sandbox back to life (a kill or
// restart of a stopped sandbox must not start it first).
asio::awaitable<std::string> shell_stream_key(ApiState& state, const std::string& id) {
  co_return co_await state.manager->resolve_id(id);
}
}  // namespace

// Closes the relay, then the shell streams, then the SSH tunnels. The result speaks for the relay
// alone: false can still mean that streams or tunnels were closed.
asio::awaitable<bool> teardown_connections(ApiState& state, const std::string& id) {
  bool removed = false;
  {
    // The relay ends with its entry, outside the lock.
    std::optional<ShellSession> dropped;
    auto lock = co_await state.shell_sessions->lock.write();
    if (auto it = state.shell_sessions->map.find(id); it != state.shell_sessions->map.end()) {
      // The session is moved out before the erase, and the explicit unlock comes before `dropped`
      // is destroyed at the closing brace. Ending the relay therefore doesn't hold up others
      // waiting for the map, and the lock isn't held across the awaits that follow.
      dropped = std::move(it->second);
      state.shell_sessions->map.erase(it);
      removed = true;
    }
    lock.unlock();
  }
  const std::string key = co_await shell_stream_key(state, id);
  co_await state.pty_sessions->drop_all_for_sandbox(key);
  co_await state.manager->kill_tunnels_for(id, "Killed SSH tunnel: {}");
  co_return removed;
}

namespace {
// A shell stream whose open took its slot after the drop of teardown_connections, while the guest
// still answered, has registered since; the guest is down now, so no open succeeds after this.
asio::awaitable<void> drop_late_shell_streams(ApiState& state, const std::string& id) {
  co_await state.pty_sessions->drop_all_for_sandbox(id);
}
}  // namespace

asio::awaitable<Result<SandboxInfo>> create_sandbox_op(ApiState& state, CallerIdentity identity,
                                                        models::CreateSandboxRequest request) {
  if (!state.dispatcher) co_return std::unexpected(no_manager_error());
  // The type is worked out for the log lines only. The request goes on to the dispatcher
  // unchanged, with its sandbox_type still absent if the caller left it out.
  auto type = request.sandbox_type ? *request.sandbox_type
                                   : models::CreateSandboxRequest::infer_type_from_image(request.image);
  const bool via_queue = state.dispatcher->is_queue_mode();
  // Environment values stay out of the log: they may hold secrets.
  spdlog::info("Creating sandbox: name={}, slug={}, type={}, image={}, backend={}, ttl_seconds={}, via_queue={}",
               request.name, debug_option(request.slug), models::debug_name(type), request.image,
               debug_option(request.backend_type), request.ttl_seconds, via_queue);
  // Name and backend are copied because the request is moved into the dispatcher below, and the
  // failure log still needs both afterwards.
  std::string name = request.name;
  auto backend = request.backend_type;
  command_queue::CommandContext context{std::move(identity.account_id), std::move(identity.user_id)};
  auto created = co_await state.dispatcher->create(std::move(context), std::move(request));
  if (!created) {
    spdlog::error("Failed to create sandbox via API: name={}, type={}, backend={}, error={}", name,
                  models::debug_name(type), debug_option(backend), created.error().message());
    co_return std::unexpected(std::move(created).error());
  }
  spdlog::info("Sandbox created successfully via API: {}", created->id);
  co_return std::move(*created);
}

asio::awaitable<std::vector<SandboxInfo>> list_sandboxes_op(ApiState& state, bool exposed_only) {
  // Without a manager the answer is an empty list, not the error the other operations return.
  if (!state.manager) co_return std::vector<SandboxInfo>{};
  auto all = co_await state.manager->list();
  if (!exposed_only) co_return all;
  std::vector<SandboxInfo> kept;
  for (auto& info : all)
    if (info.remotely_accessible) kept.push_back(std::move(info));
  co_return kept;
}

// Goes through the dispatcher, as creation does, so it may run by way of the queue; stop and start
// call the manager directly. The id is checked first, so a malformed one isn't dispatched.
asio::awaitable<Result<void>> delete_sandbox_op(ApiState& state, std::string id) {
  if (!state.dispatcher) co_return std::unexpected(no_manager_error());
  spdlog::info("Deleting sandbox (purge + metadata): {} (via_queue={})", id, state.dispatcher->is_queue_mode());
  CO_TRY(checked_id(id));
  co_return co_await state.dispatcher->delete_sandbox(std::move(id));
}

asio::awaitable<Result<void>> stop_sandbox_op(ApiState& state, std::string id) {
  if (!state.manager) co_return std::unexpected(no_manager_error());
  spdlog::info("Stopping sandbox: {}", id);
  CO_TRY(checked_id(id));
  // The key is resolved before anything is torn down and is kept for the second drop, which runs
  // once the stop has returned.
  const std::string key = co_await shell_stream_key(state, id);
  co_await teardown_connections(state, id);
  // The result is held back rather than returned at once, so the late drop also runs after a
  // failed stop. The client connections are gone by then whether or not the stop succeeds.
  auto stopped = co_await state.manager->stop(id);
  co_await drop_late_shell_streams(state, key);
  co_return stopped;
}

asio::awaitable<Result<SandboxInfo>> start_sandbox_op(ApiState& state, std::string id) {
  if (!state.manager) co_return std::unexpected(no_manager_error());
  spdlog::info("Starting sandbox (inactive): {}", id);
  // Starts out as not-found, so a refused id passes through the same error log as a failed start.
  // An early return on the check would skip that log line.
  Result<SandboxInfo> started = std::unexpected(AppError::sandbox_not_found(id));
  if (checked_id(id)) started = co_await state.manager->start_sandbox(id);
  if (!started) spdlog::error("Failed to start sandbox {}: {}", id, started.error().message());
  co_return started;
}

asio::awaitable<Result<models::ExecuteCommandResponse>> execute_command_op(ApiState& state, std::string id,
                                                                           models::ExecuteCommandRequest request) {
  if (!state.manager) co_return std::unexpected(no_manager_error());
  CO_TRY(checked_id(id));
  // A request without `env` runs with an empty list, which adds no variables of its own.
  driver::EnvList env;
  if (request.env)
    for (auto& [name, value] : *request.env) env.emplace_back(name, std::move(value));
  co_return co_await state.manager->execute_with_env(std::move(id), std::move(request.command), std::move(env));
}

asio::awaitable<Result<void>> upload_file_json_op(ApiState& state, std::string id, models::FileUploadRequest request) {
  if (!state.manager) co_return std::unexpected(no_manager_error());
  spdlog::info("Uploading file to sandbox {} (JSON): {} in mount {}", id, request.file_path, request.mount_path);
  // The checks run in a fixed order: content present, content decodable, id valid. A request that
  // fails several of them reports the first. Missing content is an invalid request, while text
  // that doesn't decode is an upload error carrying the decoder's reason.
  if (!request.content) co_return std::unexpected(AppError::invalid_request("content field is required for JSON upload"));
  auto content = utils::base64_decode(*request.content);
  if (!content)
    co_return std::unexpected(AppError::file_upload_error(fmt::format("Failed to decode base64 content: {}", content.error())));
  CO_TRY(checked_id(id));
  co_return co_await state.manager->upload_file(std::move(id), std::move(request), std::move(*content));
}

// Manager and id are taken by value because this coroutine runs on after the request that spawned
// it has been answered; references to the handler's locals would dangle.
asio::awaitable<void> run_background_restart(sandbox::SandboxManager manager, std::string id,
                                             std::chrono::milliseconds ready_hold,
                                             std::chrono::milliseconds failed_hold) {
  spdlog::info("Background restart starting for sandbox {}", id);
  // Preset to not-found, so a malformed id is recorded as Failed like any other failed restart,
  // without reaching restart_sandbox.
  Result<SandboxInfo> restarted = std::unexpected(AppError::sandbox_not_found(id));
  if (checked_id(id)) restarted = co_await manager.restart_sandbox(id);
  // Read after the restart has returned, so the recorded time marks its end and doesn't include
  // the hold that follows.
  auto now = manager.state().clock();
  if (restarted) {
    spdlog::info("Background restart completed for sandbox {}", id);
    sandbox::RestartState ready{id, {sandbox::RestartPhase::Kind::Ready, {}}, now};
    co_await manager.set_restart_state(id, std::move(ready));
    co_await runtime::sleep_for(ready_hold);
  } else {
    std::string message = restarted.error().message();
    spdlog::error("Background restart failed for sandbox {}: {}", id, message);
    sandbox::RestartState failed{id, sandbox::RestartPhase::failed(message), now};
    co_await manager.set_restart_state(id, std::move(failed));
    co_await runtime::sleep_for(failed_hold);
  }
  // Both branches meet here once their sleep is over. Until then the recorded outcome stands, by
  // default 30 seconds for Ready and 60 for Failed.
  co_await manager.clear_restart_state(id);
}

// --- route handlers --------------------------------------------------------------------

asio::awaitable<HttpResponse> list_sandboxes(ApiState state, Request& req) {
  auto pairs = query_pairs(req);
  if (!pairs) co_return std::move(pairs).error();
  // Left empty until the key is seen, which tells "not given" from "given as false". Any second
  // occurrence is refused, even one with the same value.
  std::optional<bool> exposed_only;
  for (const auto& [key, value] : *pairs) {
    if (key != "exposed_only") continue;
    if (exposed_only) co_return query_refusal("duplicate field `exposed_only`");
    // The match is exact: `True`, `1` and a bare `exposed_only` with no value are all refused with
    // a 400.
    if (value != "true" && value != "false")
      co_return query_refusal("exposed_only: provided string was not `true` or `false`");
    exposed_only = value == "true";
  }
  auto list = co_await list_sandboxes_op(state, exposed_only.value_or(false));
  co_return record_response(200, list);
}

asio::awaitable<HttpResponse> create_sandbox(ApiState state, Request& req) {
  auto body = co_await read_json_body<models::CreateSandboxRequest>(req);
  if (!body) co_return std::move(body).error();
  // The identity is passed separately from the body, so what a client writes in its JSON can't set
  // the account or user the sandbox is created for.
  auto created = co_await create_sandbox_op(state, req.identity, std::move(*body));
  if (!created) co_return created.error().into_response();
  co_return record_response(201, *created);
}

asio::awaitable<HttpResponse> get_sandbox(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  if (!state.manager) co_return no_manager_error().into_response();
  // The provisioning state is read before the lookup. In the other order, a sandbox that got
  // registered and had its state cleared between the two calls would be missed by both and
  // reported as not found.
  auto provision = co_await state.manager->get_provision_state(*id);
  auto found = co_await state.manager->get_sandbox(*id);
  if (!found) {
    // A sandbox that can't be looked up but has a provisioning state is still answered with 200
    // and a short body, even when provisioning failed; a client has to read `status` to tell. The
    // lookup error is returned only when there is no such state.
    if (!provision) co_return found.error().into_response();
    const bool failed = provision->phase.kind == sandbox::RestartPhase::Kind::Failed;
    nlohmann::json out = {{"id", *id},
                          {"provisioning", provisioning_name(provision->phase)},
                          {"status", failed ? "failed" : "provisioning"}};
    if (failed) out["provisioning_error"] = provision->phase.message;
    co_return json_response(200, out);
  }
  nlohmann::json out = codec::to_sorted_json(*found);
  // A sandbox that is found keeps its full record, and the phase is added beside it. The record's
  // own fields aren't replaced by the short `status` words used above.
  if (provision) {
    out["provisioning"] = provisioning_name(provision->phase);
    if (provision->phase.kind == sandbox::RestartPhase::Kind::Failed)
      out["provisioning_error"] = provision->phase.message;
  }
  co_return json_response(200, out);
}

asio::awaitable<HttpResponse> delete_sandbox(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  auto deleted = co_await delete_sandbox_op(state, std::move(*id));
  if (!deleted) co_return deleted.error().into_response();
  co_return empty_response(204);
}

asio::awaitable<HttpResponse> get_sandbox_internal_url(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  // The query is read before the manager check, so a bad port gets its 400 even when no manager is
  // available.
  auto pairs = query_pairs(req);
  if (!pairs) co_return std::move(pairs).error();
  std::optional<std::uint16_t> requested;
  for (const auto& [key, value] : *pairs) {
    if (key != "port") continue;
    if (requested) co_return query_refusal("duplicate field `port`");
    auto port = parse_u16(value);
    if (!port) co_return query_refusal(fmt::format("port: {}", port.error()));
    requested = *port;
  }
  if (!state.manager) co_return no_manager_error().into_response();
  std::uint16_t port = requested.value_or(8080);
  std::string ip = co_await proxy::get_sandbox_ip(*state.manager, *id);
  if (ip == "127.0.0.1" || ip == "::1") {
    if (auto host = co_await proxy::get_host_port_for_guest(*state.manager, *id, port)) {
      if (!co_await proxy::forwards_on_loopback_only(*state.manager, *id)) ip = virt_network_address();
      port = *host;
    }
  }
  boost::system::error_code ec;
  const bool v6 = boost::asio::ip::make_address(ip, ec).is_v6() && !ec;
  std::string url = v6 ? fmt::format("http://[{}]:{}", ip, port) : fmt::format("http://{}:{}", ip, port);
  nlohmann::ordered_json out;
  out["sandboxId"] = *id;
  out["ip"] = ip;
  out["port"] = port;
  out["url"] = url;
  co_return ordered_json_response(200, out);
}

asio::awaitable<HttpResponse> stop_sandbox(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  auto stopped = co_await stop_sandbox_op(state, std::move(*id));
  if (!stopped) co_return stopped.error().into_response();
  co_return empty_response(204);
}

asio::awaitable<HttpResponse> start_sandbox(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  auto started = co_await start_sandbox_op(state, std::move(*id));
  if (!started) co_return started.error().into_response();
  co_return record_response(200, *started);
}

// Answers 202 without waiting for the restart. The id is validated inside the background task, so
// a malformed one also gets 202 and its failure shows up in the log and the recorded state.
asio::awaitable<HttpResponse> restart_sandbox(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  if (!state.manager) co_return no_manager_error().into_response();
  spdlog::info("Restarting sandbox: {} (async)", *id);
  // Runs before the in-flight test, so each restart request drops the current connections,
  // including one that finds a restart already under way.
  if (co_await teardown_connections(state, *id)) spdlog::info("Cleared stale shell session for sandbox {}", *id);
  // The outcome decides who spawns the task: a request that gets false starts nothing and reports
  // `already_in_flight` as true, which keeps two tasks from running for one restart.
  const bool begun = co_await state.manager->try_begin_restart(*id);
  if (!begun) {
    spdlog::info("Restart for sandbox {} already in flight — returning 202", *id);
  } else {
    auto executor = co_await asio::this_coro::executor;
    // The task gets its own copies of the manager and the id and uses neither `state` nor `req`,
    // which end with this handler. The id is copied, not moved, because the response below still
    // reads it.
    asio::co_spawn(executor, run_background_restart(*state.manager, *id), log_restart_task_failure);
  }
  co_return json_response(202, {{"already_in_flight", !begun}, {"id", *id}, {"status", "restarting"}});
}

asio::awaitable<HttpResponse> kill_sandbox(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  if (!state.manager) co_return no_manager_error().into_response();
  spdlog::info("Killing sandbox: {}", *id);
  // A refused id names no sandbox: nothing runs under it.
  if (checked_id(*id)) {
    // Connections are closed before the forced stop, and the streams once more after it, to catch
    // a shell that was opened in between. The outcome of the forced stop isn't reported: the
    // answer is 204 either way.
    co_await teardown_connections(state, *id);
    co_await state.manager->force_stop_sandbox(*id);
    co_await drop_late_shell_streams(state, *id);
  }
  co_return empty_response(204);
}

// Unlike kill_sandbox, this leaves out the explicit teardown of relays, shell streams and tunnels
// and only asks the manager to stop the sandbox. A malformed id is skipped and still answered with
// 204.
asio::awaitable<HttpResponse> force_stop_sandbox(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  if (!state.manager) co_return no_manager_error().into_response();
  spdlog::info("Force stopping sandbox: {}", *id);
  if (checked_id(*id)) co_await state.manager->force_stop_sandbox(*id);
  co_return empty_response(204);
}

asio::awaitable<HttpResponse> execute_command(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  // The body is read only after the path id has passed, so a request without a usable id is
  // answered before its JSON is looked at.
  auto body = co_await read_json_body<models::ExecuteCommandRequest>(req);
  if (!body) co_return std::move(body).error();
  auto out = co_await execute_command_op(state, std::move(*id), std::move(*body));
  if (!out) co_return out.error().into_response();
  co_return record_response(200, *out);
}

asio::awaitable<HttpResponse> upload_file_json(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  auto body = co_await read_json_body<models::FileUploadRequest>(req);
  if (!body) co_return std::move(body).error();
  auto uploaded = co_await upload_file_json_op(state, std::move(*id), std::move(*body));
  if (!uploaded) co_return uploaded.error().into_response();
  // Success is a 201 with no body, where the other bodiless handlers here answer 204; clients that
  // compare status codes depend on the difference.
  co_return empty_response(201);
}

}  // namespace kel_ctrl::api
