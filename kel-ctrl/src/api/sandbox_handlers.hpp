#pragma once
// Handlers of the sandbox routes: lifecycle, command execution and JSON upload, the
// deployed-sandbox dialect, resize/checkpoint/restore/backup and the inactive listing.
// Route handlers take (state, request); the `*_op` bodies take what the route extracted, so
// the dialect's routes run exactly the same operation as their counterparts.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/request.hpp"
#include "api/state.hpp"
#include "http_response.hpp"
#include "models/create_requests.hpp"
#include "models/records.hpp"
#include "models/requests.hpp"
#include "models/views.hpp"
#include "result.hpp"

namespace kel_ctrl::api {

// --- bodies shared by the main routes and the dialect -----------------------------------

// `identity` comes from the authentication layer (verified claims only).
boost::asio::awaitable<Result<models::SandboxInfo>> create_sandbox_op(ApiState& state, CallerIdentity identity,
                                                                      models::CreateSandboxRequest request);
boost::asio::awaitable<std::vector<models::SandboxInfo>> list_sandboxes_op(ApiState& state, bool exposed_only);
boost::asio::awaitable<Result<void>> delete_sandbox_op(ApiState& state, std::string id);
boost::asio::awaitable<Result<void>> stop_sandbox_op(ApiState& state, std::string id);
boost::asio::awaitable<Result<models::SandboxInfo>> start_sandbox_op(ApiState& state, std::string id);
boost::asio::awaitable<Result<models::ExecuteCommandResponse>> execute_command_op(ApiState& state, std::string id,
                                                                                  models::ExecuteCommandRequest request);
boost::asio::awaitable<Result<void>> upload_file_json_op(ApiState& state, std::string id,
                                                         models::FileUploadRequest request);

// Ends what connects clients to a sandbox before it goes away or is rebuilt. True when a
// shell-session relay was removed.
boost::asio::awaitable<bool> teardown_connections(ApiState& state, const std::string& id);

// The background task of the restart route: restart, record Ready or Failed, keep the entry for
// `ready_hold` or `failed_hold`, then clear it.
boost::asio::awaitable<void> run_background_restart(sandbox::SandboxManager manager, std::string id,
                                                    std::chrono::milliseconds ready_hold = std::chrono::seconds(30),
                                                    std::chrono::milliseconds failed_hold = std::chrono::seconds(60));

// The dialect's view of a sandbox (keys sorted; `status_changed_at` is the time of the call).
nlohmann::json compat_sandbox_json(const models::SandboxInfo& info);

// --- route handlers ---------------------------------------------------------------------

// Lifecycle.
boost::asio::awaitable<HttpResponse> list_sandboxes(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> create_sandbox(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> get_sandbox(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> delete_sandbox(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> get_sandbox_internal_url(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> stop_sandbox(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> start_sandbox(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> restart_sandbox(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> kill_sandbox(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> force_stop_sandbox(ApiState state, Request& req);

// Commands and files.
boost::asio::awaitable<HttpResponse> execute_command(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> upload_file_json(ApiState state, Request& req);

// Resize, checkpoint, restore, backup.
boost::asio::awaitable<HttpResponse> resize_sandbox(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> checkpoint_sandbox(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> restore_sandbox(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> backup_sandbox(ApiState state, Request& req);

// Inactive listing and host reconcile.
boost::asio::awaitable<HttpResponse> list_inactive_sandboxes(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> reconcile_hosts(ApiState state, Request& req);

// The deployed-sandbox dialect.
boost::asio::awaitable<HttpResponse> compat_deploy(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> compat_list_sandboxes(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> compat_get_sandbox(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> compat_delete_sandbox(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> compat_exec(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> compat_stop(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> compat_start(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> compat_read_file(ApiState state, Request& req);
boost::asio::awaitable<HttpResponse> compat_write_file(ApiState state, Request& req);

// --- manager operations of resize, checkpoint and restore -------------------------------
namespace ops {
// Stores the class's resources in memory and in sandbox.yaml, then restarts the sandbox.
boost::asio::awaitable<Result<models::SandboxInfo>> resize_sandbox(sandbox::SandboxManager& manager, std::string id,
                                                                   models::SizeClass size_class);
// No back end of this host takes checkpoints: always an error.
boost::asio::awaitable<Result<models::SandboxInfo>> checkpoint_sandbox(sandbox::SandboxManager& manager,
                                                                       std::string id);
boost::asio::awaitable<Result<models::SandboxInfo>> restore_sandbox(sandbox::SandboxManager& manager, std::string id);
boost::asio::awaitable<Result<models::BackupSandboxResponse>> backup_sandbox_to_s3(sandbox::SandboxManager& manager,
                                                                                   std::string id,
                                                                                   std::string destination_key);
}  // namespace ops

}  // namespace kel_ctrl::api
