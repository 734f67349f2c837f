// The deployed-sandbox dialect: the same operations as the main routes, other words and shapes.
#include <chrono>

#include <fmt/format.h>

#include "utils/base64.hpp"
#include "api/body.hpp"
#include "api/handler_support.hpp"
#include "api/layers.hpp"
#include "api/sandbox_handlers.hpp"
#include "codec/record.hpp"
#include "command_queue/messages.hpp"

namespace kel_ctrl::api {
// The one body this dialect declares for itself; deploy, exec and write-file read into types from
// models. Both fields go to the manager as sent, and file_path is repeated in the answer.
struct CompatReadFileRequest {
  std::string mount_path;
  std::string file_path;
};
}  // namespace kel_ctrl::api

KEL_CODEC_DECLARE_RECORD(kel_ctrl::api::CompatReadFileRequest, "CompatReadFileRequest")

namespace kel_ctrl::api {
namespace {

// Built on the first call and kept for the rest of the run, so the returned reference stays valid.
// The return type is deduced, so this body must stand before the macro below that calls it.
const auto& read_file_spec() {
  using R = CompatReadFileRequest;
  static const auto spec = codec::record<R>("CompatReadFileRequest", codec::field("mount_path", &R::mount_path),
                                            codec::field("file_path", &R::file_path));
  return spec;
}

}  // namespace
}  // namespace kel_ctrl::api

KEL_CODEC_DEFINE_RECORD(kel_ctrl::api::CompatReadFileRequest, kel_ctrl::api::read_file_spec())

namespace kel_ctrl::api {
namespace asio = boost::asio;
namespace {

// Turns an absent value into an explicit null, so its key still shows in the answer instead of
// vanishing. Both branches are wrapped as json because the conditional needs one common type.
template <class T>
nlohmann::json or_null(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// Ready is the one state with its own word in this dialect; the others keep the spelling of the
// main models.
std::string_view compat_status(models::SandboxStatus s) {
  return s == models::SandboxStatus::Ready ? "running" : models::written_form(s);
}

// An already read JSON value as the route's body type; the refusal is InvalidRequest
// "<what> request: <reader's message>".
template <class T>
Result<T> translate(const nlohmann::json& value, std::string_view what) {
  // Handlers read the raw JSON first and come here second, so a body of the wrong shape is refused
  // under the operation's name: with `what` as "exec" the text starts "invalid exec request: ".
  auto read = codec::read_json_value<T>(value);
  if (!read) return std::unexpected(AppError::invalid_request(fmt::format("invalid {} request: {}", what, read.error().message)));
  return std::move(*read);
}

// For operations that show no sandbox or record afterwards: delete, stop and write-file.
HttpResponse status_answer(unsigned status, std::string_view text) { return json_response(status, {{"status", text}}); }

}  // namespace

// The sandbox shape shared by deploy, list, get and start, so a changed key shows in all four.
// nlohmann::json keeps object keys sorted, so the order of these assignments does not reach the
// client.
nlohmann::json compat_sandbox_json(const models::SandboxInfo& info) {
  nlohmann::json out = nlohmann::json::object();
  out["backend_type"] = info.backend_type ? nlohmann::json(driver::written_form(*info.backend_type)) : nullptr;
  out["delete_protected"] = false;
  out["env_vars"] = or_null(info.env_vars);
  out["id"] = info.id;
  out["image"] = info.image;
  // Absent counts as false here, whereas the or_null fields show it as null.
  out["is_deployed"] = info.is_deployed.value_or(false);
  out["name"] = info.name;
  out["region"] = or_null(info.region);
  out["sandbox_type"] = models::written_form(info.sandbox_type);
  out["setup_hooks"] = or_null(info.setup_hooks);
  out["start_command"] = or_null(info.start_command);
  out["status"] = compat_status(info.status);
  out["status_changed_at"] = command_queue::format_occurred_at(std::chrono::system_clock::now());
  out["ttl_seconds"] = or_null(info.ttl_seconds);
  out["uptime_secs"] = info.uptime.secs;
  out["urls"] = info.urls ? codec::to_sorted_json(*info.urls) : nlohmann::json(nullptr);
  out["working_directory"] = or_null(info.working_directory);
  return out;
}

// Rewrites the body before translating it, then creates the sandbox under the caller's identity.
// Reading the body fails with a finished HttpResponse, while translate and the operation fail with
// an AppError that still needs into_response.
asio::awaitable<HttpResponse> compat_deploy(ApiState state, Request& req) {
  auto value = co_await read_json_value(req);
  if (!value) co_return std::move(value).error();
  // `driver` is the dialect's name for `backend_type`; the main key wins when both are given.
  if (value->is_object() && value->contains("driver")) {
    nlohmann::json driver = std::move((*value)["driver"]);
    // Taken out whether or not it is used, so translate never meets the dialect's key.
    value->erase("driver");
    // Presence decides, not content: a body with "driver" set and "backend_type" null keeps the
    // null and drops the driver.
    if (!value->contains("backend_type")) (*value)["backend_type"] = std::move(driver);
  }
  auto request = translate<models::CreateSandboxRequest>(*value, "deploy");
  if (!request) co_return request.error().into_response();
  auto created = co_await create_sandbox_op(state, req.identity, std::move(*request));
  if (!created) co_return created.error().into_response();
  co_return json_response(201, compat_sandbox_json(*created));
}

asio::awaitable<HttpResponse> compat_list_sandboxes(ApiState state, Request&) {
  auto list = co_await list_sandboxes_op(state, false);
  // Started as an array so that an empty list answers [] and not null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& info : list) out.push_back(compat_sandbox_json(info));
  co_return json_response(200, out);
}

// Asks the manager directly instead of going through a shared operation, so a missing manager must
// be refused here before the pointer is used.
asio::awaitable<HttpResponse> compat_get_sandbox(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  if (!state.manager) co_return no_manager_error().into_response();
  auto found = co_await state.manager->get_sandbox(*id);
  if (!found) co_return found.error().into_response();
  co_return json_response(200, compat_sandbox_json(*found));
}

asio::awaitable<HttpResponse> compat_delete_sandbox(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  auto deleted = co_await delete_sandbox_op(state, std::move(*id));
  if (!deleted) co_return deleted.error().into_response();
  co_return status_answer(200, "deleted");
}

// A bad id is refused before the body is read. The result goes out through record_response in its
// declared key order, unlike the sorted sandbox answers.
asio::awaitable<HttpResponse> compat_exec(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  auto value = co_await read_json_value(req);
  if (!value) co_return std::move(value).error();
  auto request = translate<models::ExecuteCommandRequest>(*value, "exec");
  if (!request) co_return request.error().into_response();
  auto out = co_await execute_command_op(state, std::move(*id), std::move(*request));
  if (!out) co_return out.error().into_response();
  co_return record_response(200, *out);
}

asio::awaitable<HttpResponse> compat_stop(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  auto stopped = co_await stop_sandbox_op(state, std::move(*id));
  if (!stopped) co_return stopped.error().into_response();
  co_return status_answer(200, "stopped");
}

// Answers the whole sandbox as the operation returned it, where stop gives only a status word.
asio::awaitable<HttpResponse> compat_start(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  auto started = co_await start_sandbox_op(state, std::move(*id));
  if (!started) co_return started.error().into_response();
  co_return json_response(200, compat_sandbox_json(*started));
}

// Reads straight into its record, so a bad body gets the refusal of read_json_body and not the
// operation wording of translate.
asio::awaitable<HttpResponse> compat_read_file(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  auto body = co_await read_json_body<CompatReadFileRequest>(req);
  if (!body) co_return std::move(body).error();
  if (!state.manager) co_return no_manager_error().into_response();
  // Must come before the download, since the manager is called directly here with an id taken from
  // the path.
  if (auto ok = checked_id(*id); !ok) co_return ok.error().into_response();
  auto bytes = co_await state.manager->download_file(*id, body->mount_path, body->file_path);
  if (!bytes) co_return bytes.error().into_response();
  // File bytes need not be valid UTF-8, which a JSON string must be, so they travel as base64.
  co_return json_response(200, {{"content", utils::base64_encode(*bytes)}, {"file_path", body->file_path}});
}

asio::awaitable<HttpResponse> compat_write_file(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  auto value = co_await read_json_value(req);
  if (!value) co_return std::move(value).error();
  auto request = translate<models::FileUploadRequest>(*value, "write-file");
  if (!request) co_return request.error().into_response();
  auto uploaded = co_await upload_file_json_op(state, std::move(*id), std::move(*request));
  if (!uploaded) co_return uploaded.error().into_response();
  co_return status_answer(201, "created");
}

}  // namespace kel_ctrl::api
