/*
 * Gives back ends their inherited behaviour: optional features answer "none", "false" or an
 * invalid-request error, and the richer calls fall back on the basic ones. Streaming goes through
 * execute_with_env, which goes through execute, so a handle that overrides only execute gets all
 * three.
 */
#include "driver/driver.hpp"

namespace kel_ctrl::driver {
namespace {

// The coroutine keeps only the pointer, so `what` must outlive it; the callers here pass string
// literals.
template <class T>
Task<T> refuse(const char* what) {
  co_return std::unexpected(AppError::invalid_request(fmt::format("{} is not supported for this backend", what)));
}

}  // namespace

Task<void> VmHandle::destroy() { co_return ok(); }

Task<models::ExecuteCommandResponse> VmHandle::execute_with_env(std::string command, EnvList env) {
  // Without variables the command goes through untouched, with no extra login shell around it.
  if (env.empty()) co_return co_await execute(std::move(command));
  CO_TRY_ASSIGN(line, build_execute_env_command(command, env));
  co_return co_await execute(std::move(line));
}

Task<std::int32_t> VmHandle::execute_streaming(std::string command, EnvList env, AsyncWriter& out,
                                              AsyncWriter& err) {
  CO_TRY_ASSIGN(resp, co_await execute_with_env(std::move(command), std::move(env)));
  // Nothing is written until the command has finished, and all of stdout goes out before stderr.
  if (auto ec = co_await proc::write_all(out, resp.stdout))
    co_return std::unexpected(AppError::command_execution_failed("write stdout: " + ec.message()));
  if (auto ec = co_await proc::write_all(err, resp.stderr))
    co_return std::unexpected(AppError::command_execution_failed("write stderr: " + ec.message()));
  co_return resp.exit_code;
}

Task<std::optional<std::uint16_t>> VmHandle::vnc_port() { co_return std::optional<std::uint16_t>{}; }
Task<bool> VmHandle::sync_hosts_entries(std::vector<HostEntry>) { co_return false; }
Task<void> VmHandle::checkpoint(std::string, bool) { return refuse<void>("Checkpoint"); }
Task<void> VmHandle::fork_to(std::string) { return refuse<void>("Fork"); }
Task<void> VmHandle::package_for_sync(std::string) { return refuse<void>("Sync packaging"); }
Task<void> VmHandle::export_rootfs_tar(AsyncWriter&, RootfsExportOpts) { return refuse<void>("Rootfs export"); }

// This hands on the awaitable without awaiting it, so `params` must stay alive until the caller
// has awaited the result.
Task<std::unique_ptr<VmHandle>> VmBackend::create_sandbox_with_net(const CreateParams& params) const {
  return create_sandbox(params);
}
Task<std::unique_ptr<VmHandle>> VmBackend::restart_sandbox(const CreateParams& params) const {
  return create_sandbox(params);
}
Task<void> VmBackend::restore_from_sync(std::string) const { return refuse<void>("Restore from sync"); }

}  // namespace kel_ctrl::driver
