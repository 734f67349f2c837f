// Bringing a stored sandbox back: a new live handle through its back end, then what a rebuilt
// sandbox does not keep by itself (DNAT, mount contents, proxy forwards).
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "sandbox/helpers.hpp"
#include "sandbox/manager.hpp"

namespace kel_ctrl::sandbox {

// Port specs take precedence over open_ports and the two are never merged. A spec that does not
// parse is left out, and even if none parses there is no fallback to open_ports. Without specs, an
// open port 8080 becomes the mapping {0, 8080}.
std::vector<models::PortMapping> port_mappings_for_record(const models::PersistedSandbox& record) {
  std::vector<models::PortMapping> mappings;
  if (!record.port_specs.empty()) {
    for (const auto& spec : record.port_specs) {
      if (auto m = models::parse_port_spec(spec)) mappings.push_back(*m);
    }
    return mappings;
  }
  for (auto port : record.open_ports) mappings.push_back(models::PortMapping{0, port});
  return mappings;
}

namespace {
// A path that is missing, unreadable, empty or not a directory counts as having no content, so its
// mount is then filled from S3.
bool has_local_content(const std::string& host_path) {
  std::error_code ec;
  if (!std::filesystem::is_directory(host_path, ec)) return false;
  std::filesystem::directory_iterator it(host_path, ec);
  return !ec && it != std::filesystem::directory_iterator();
}
}  // namespace

// The caller holds the sandbox's lifecycle guard for the whole call. An error from the back end
// lookup, creation or start returns before the handle map or the record is touched.
boost::asio::awaitable<Result<void>> SandboxManager::rehydrate_persisted_sandbox(const models::PersistedSandbox& p,
                                                                                 const LifecycleGuard& guard) {
  spdlog::info("Restoring sandbox: id={}, name={}, type={}, backend={}", p.id, p.name, models::debug_name(p.sandbox_type),
               driver::debug_name(p.backend_type));
  CO_TRY_ASSIGN(backend, state_->backend_registry->get_backend(p.backend_type));
  if (!backend->supports_sandbox_type(p.sandbox_type)) {
    co_return std::unexpected(AppError::sandbox_creation_failed(
        fmt::format("Backend {} does not support sandbox type {}", driver::debug_name(p.backend_type),
                    models::debug_name(p.sandbox_type))));
  }
  driver::CreateParams params;
  params.id = p.id;
  params.sandbox_type = p.sandbox_type;
  params.image = p.resolved_image.value_or(p.image);
  params.cpus = p.cpus;
  params.memory = p.memory;
  // The back end runs the start command itself here, so working directory and environment are
  // folded into the one command string.
  params.start_command =
      compose_quoted_start_command(p.start_command, infer_working_directory(p.working_directory, p.mounts), p.env_vars);
  params.mounts = p.mounts;
  params.port_mappings = port_mappings_for_record(p);
  params.disk_size_gb = p.disk_size_gb;
  params.cpu_quota = std::nullopt;  // never restored from the record
  params.network_policy = p.network_policy;
  params.project_snapshot = p.project_snapshot;

  CO_TRY_ASSIGN(handle, co_await backend->create_sandbox_with_net(params));
  // Until it is stored, the handle is ours alone: a failed start or a cancelled caller drops it.
  CO_TRY(co_await handle->start());
  co_await ensure_localnet_dnat(p.backend_type, *handle, p.id, p.open_ports);

  // Stored only after a successful start; a handle that was already in the map comes back and is
  // released instead of being silently dropped.
  auto replaced = co_await insert_handle(p.id, std::move(handle), guard);
  release_handle(p.id, std::move(replaced));
  co_await store_record(p.to_meta(state_->clock()));

  for (const auto& mount : p.mounts) {
    // Local files win: a sync could overwrite changes that were made since the last upload.
    if (has_local_content(mount.host_path)) {
      spdlog::info("Mount {} already has local content, skipping S3 sync", mount.host_path);
      continue;
    }
    co_await sync_mount_from_s3(p.id, mount);
  }
  co_await refresh_proxy_ports_after_restart(p.id);
  spdlog::info("Sandbox restored successfully: {}", p.id);
  co_return Result<void>{};
}

}  // namespace kel_ctrl::sandbox
