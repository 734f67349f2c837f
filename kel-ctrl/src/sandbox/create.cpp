// Creating a sandbox: build, start, record, persist, provision.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "driver/guest_command.hpp"
#include "models/helpers.hpp"
#include "sandbox/cloud_image.hpp"
#include "sandbox/helpers.hpp"
#include "sandbox/interrupted_creates.hpp"
#include "sandbox/manager.hpp"
#include "sandbox/networking/hosts.hpp"
#include "usage_events/envelope.hpp"
#include "utils/text.hpp"

namespace kel_ctrl::sandbox {
namespace {

// The probe echoes the marker, so finding the marker in the output shows that a command really ran
// in the guest. The two strings must be changed together.
constexpr std::string_view kProbeCommand = "echo tovu-hook-ready";
constexpr std::string_view kProbeMarker = "tovu-hook-ready";
constexpr int kProbeAttempts = 10;

}  // namespace

// Reduces the gathered siblings to their host entries and drops duplicates. During a create this
// runs before the new sandbox has its record or handle stored.
boost::asio::awaitable<std::vector<driver::HostEntry>> SandboxManager::sibling_host_entries() {
  auto siblings = co_await networking::gather_siblings(*this);
  std::vector<SiblingHostEntry> entries;
  for (auto& sibling : siblings) entries.push_back(std::move(sibling.entry));
  co_return dedupe_sibling_host_entries(entries);
}

// Works in stages with different failure rules. An error before the back end is asked to build
// returns at once, with no instance to undo. A failed start or a failed save destroys the instance
// and returns that error. Once the record is saved, trouble with setup hooks is only logged and
// the create still succeeds.
boost::asio::awaitable<Result<models::SandboxInfo>> SandboxManager::create_with_id(CreateArgs args) {
  CO_TRY_ASSIGN(pulled_image, co_await pull_cloud_image_if_tagged(*this, args.image));
  args.image = std::move(pulled_image);
  auto& s = *state_;
  // A given id is used as it stands. A generated one is "sb-" and the first 8 characters of a
  // UUID, 11 characters in all, such as "sb-3f2a91c4".
  std::string id = args.id ? *args.id : "sb-" + usage_events::new_uuid_v4().substr(0, 8);
  auto kind = args.backend_type.value_or(driver::BackendType::AppleVf);
  // Names reach the start command's shell line unquoted.
  CO_TRY(models::validate_env_names(args.env_vars));
  std::string image = args.image;
  spdlog::info("Creating {} sandbox with {} backend: id={}, name={}, image={}, mounts={}",
               sandbox_type_display(args.sandbox_type), driver::display_text(kind), id, args.name, image,
               args.mounts.size());

  auto backend = s.backend_registry->get_backend(kind);
  if (!backend) {
    spdlog::error("Failed to get backend {} for sandbox {}: {}", driver::debug_name(kind), id, backend.error().message());
    co_return std::unexpected(backend.error());
  }
  // Asked before anything is built, so a refusal needs no cleanup.
  if (!(*backend)->supports_sandbox_type(args.sandbox_type)) {
    auto text = fmt::format("Backend {} does not support sandbox type {}", driver::debug_name(kind),
                            models::debug_name(args.sandbox_type));
    spdlog::error("{}", text);
    co_return std::unexpected(AppError::sandbox_creation_failed(text));
  }

  CO_TRY_ASSIGN(mounts, validate_mounts(args.mounts));
  // The docs mount joins the list before the working directory is inferred and the parameters are
  // filled, so the back end, the record and the later S3 sync all see it. A missing docs folder is
  // only a warning.
  if (args.sandbox_type == models::SandboxType::Shell) {
    if (auto docs = find_docs_dir()) {
      spdlog::info("Auto-mounting docs from {}", *docs);
      mounts.push_back(models::MountConfig{.host_path = *docs, .sandbox_path = "/docs", .read_only = false});
    } else {
      spdlog::warn("No docs/ directory found in cwd or parent directories — skipping auto-mount");
    }
  }

  std::optional<std::string> start_command = args.start_command;
  // A command of nothing but spaces counts as missing, so "  " also falls back to the one inferred
  // from the image name.
  if (!start_command || utils::trim_ascii_space(*start_command).empty()) start_command = infer_static_server_start_command(image);
  auto working_dir = infer_working_directory(args.working_directory, mounts);
  // Only the back end gets the composed line. The record below keeps the start command, working
  // directory and variables apart; storing the composed line there would mix them into the
  // command.
  auto composed = compose_quoted_start_command(start_command, working_dir, args.env_vars);

  driver::CreateParams params{.id = id,
                              .sandbox_type = args.sandbox_type,
                              .image = image,
                              .cpus = args.cpus,
                              .memory = args.memory,
                              .start_command = composed,
                              .mounts = mounts,
                              .port_mappings = args.port_specs,
                              .disk_size_gb = args.disk_size_gb,
                              .cpu_quota = args.cpu_quota,
                              .network_policy = args.network_policy,
                              .project_snapshot = args.project_snapshot};
  // Until the record is on disk, a crash would leave the back end's sandbox with no owner.
  std::optional<CreateMarker> marker(std::in_place, s.persistence.sandboxes_dir(), id, kind);
  auto built = co_await (*backend)->create_sandbox_with_net(params);
  if (!built) {
    spdlog::error("Backend {} failed to create sandbox {} (type: {}): {}", driver::debug_name(kind), id,
                  models::debug_name(args.sandbox_type), built.error().message());
    co_return std::unexpected(built.error());
  }
  auto handle = std::move(*built);
  // Read while the handle is still held here; it is moved into its slot further down.
  auto resolved_image = resolved_image_from_handle(kind, *handle);

  if (auto siblings = co_await sibling_host_entries(); !siblings.empty()) {
    spdlog::info("Injecting {} sibling /etc/hosts entr{} into new sandbox {}", siblings.size(),
                 siblings.size() == 1 ? "y" : "ies", id);
    // Handed over between build and start, so the handle has the entries before start() runs.
    handle->set_hosts_entries(std::move(siblings));
  }

  spdlog::info("Starting sandbox {} with {} backend", id, driver::debug_name(kind));
  auto started = co_await handle->start();
  if (!started) {
    spdlog::error("Backend {} failed to start sandbox {}: {}", driver::debug_name(kind), id, started.error().message());
    // Destroy comes first, and stop is the fallback when destroy fails; its result is dropped. The
    // caller gets the start error, not one from the cleanup, and the handle is released either
    // way.
    auto destroyed = co_await handle->destroy();
    if (!destroyed) {
      spdlog::warn("Failed to destroy partially-created sandbox {} after start failure: {}", id,
                   destroyed.error().message());
      (void)co_await handle->stop();
    }
    release_handle(id, std::move(handle));
    co_return std::unexpected(started.error());
  }
  spdlog::info("Sandbox {} started successfully.", id);

  // Both clocks are read after the start has succeeded, so the time spent pulling the image and
  // starting is not counted from here. A given slug wins over one made from the name.
  auto meta = models::SandboxMeta::create(id, args.name, args.slug ? *args.slug : models::slugify(args.name),
                                          args.sandbox_type, image, mounts, args.ttl_seconds,
                                          start_command, kind, args.shell_workdir, args.working_directory,
                                          models::Clocks{.mono = s.clock(), .wall = std::chrono::system_clock::now()});
  // The container side of a port spec is what counts as open: a spec whose container port is 80
  // adds 80, whatever the host side is.
  for (const auto& p : args.port_specs) meta.open_ports.push_back(p.container);
  meta.resolved_image = std::move(resolved_image);
  meta.port_specs = args.port_specs;
  meta.disk_size_gb = args.disk_size_gb;
  meta.cpus = args.cpus;
  meta.memory = args.memory;
  meta.cpu_quota = args.cpu_quota;
  meta.env_vars = args.env_vars;
  meta.setup_hooks = args.setup_hooks;
  meta.network_policy = args.network_policy;
  meta.project_snapshot = args.project_snapshot;

  // Carries the save error out of the locked block, so the instance is destroyed after the
  // lifecycle lock has been let go.
  std::optional<AppError> unsaved;
  {
    // A start, stop or rehydration of this id waits until create has stored both.
    auto guard = co_await lock_lifecycle(id);
    // The record reaches the disk before the sandbox is known: one whose record could not be
    // written (a full disk) would answer now and be gone after a restart.
    const auto folder = s.persistence.sandboxes_dir() / id;
    std::error_code ec;
    // Must be asked before the save, which may make the folder itself; afterwards the two cases
    // look alike. The error code overloads keep a file system error from throwing.
    const bool had_folder = std::filesystem::exists(folder, ec);
    if (auto saved = s.persistence.save_sandbox_metadata(meta.to_persisted(std::nullopt, std::nullopt)); !saved) {
      unsaved = std::move(saved).error();
      // Only the folder this save made, and only while it holds nothing.
      if (!had_folder) std::filesystem::remove(folder, ec);
    } else {
      // Record and handle are stored under one hold of the lock, so whoever waits for this id
      // finds both. A handle that already sat in the slot comes back from the insert and is
      // released.
      co_await store_record(meta);
      if (auto replaced = co_await insert_handle(id, std::move(handle), guard)) release_handle(id, std::move(replaced));
    }
  }
  if (unsaved) {
    spdlog::error("Failed to save sandbox metadata to filesystem: {}", unsaved->message());
    // The handle is still owned here, since only the branch with a successful save moves it away.
    if (auto destroyed = co_await handle->destroy(); !destroyed) {
      spdlog::warn("Failed to destroy partially-created sandbox {} after its record was not saved: {}", id,
                   destroyed.error().message());
      (void)co_await handle->stop();
    }
    release_handle(id, std::move(handle));
    co_return std::unexpected(std::move(*unsaved));
  }
  // From here the record on disk names the sandbox's owner. The failure returns above end the
  // marker through its destructor instead.
  marker.reset();
  // Firecracker siblings learn the new sandbox's address, once its record is on disk.
  if (is_firecracker_kind(kind)) co_await sync_firecracker_siblings_etc_hosts();
  // Runs before the setup hooks, so the sync has been attempted for each mount by the time a hook
  // may want its files.
  for (const auto& m : mounts) co_await sync_mount_from_s3(id, m);

  // Hooks run through execute(), which finds the sandbox by id, so the record and handle must
  // already be stored. It also feeds the command log, so probe and hook output show up among the
  // sandbox's log lines.
  if (!args.setup_hooks.empty()) {
    auto n = args.setup_hooks.size();
    spdlog::info("Verifying sandbox {} is reachable before running {} setup hook(s)", id, n);
    bool ready = false;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // Ends at the first success. With 10 attempts there are at most 9 waits, as none follows the
    // last one.
    for (int attempt = 1; attempt <= kProbeAttempts && !ready; ++attempt) {
      auto probe = co_await execute(id, std::string(kProbeCommand));
      // A call that succeeds without printing the marker still counts as not ready.
      ready = probe && probe->output.find(kProbeMarker) != std::string::npos;
      if (!ready && attempt < kProbeAttempts) {
        timer.expires_after(s.hook_probe_wait);
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
    }
    if (!ready) {
      // Giving up skips the hooks but leaves the sandbox running and the create successful.
      spdlog::error("Sandbox {} not reachable after 10 attempts — skipping {} setup hook(s)", id, n);
    } else {
      // Counts from 1 for the log text, so hook 1 of 3 is element 0. The hooks run one after
      // another in the order given, and a failed one does not stop the next.
      for (std::size_t i = 1; i <= n; ++i) {
        const auto& hook = args.setup_hooks[i - 1];
        spdlog::info("Executing setup hook {}/{} for sandbox {}: {}", i, n, id, hook);
        auto ran = co_await execute(id, setup_hook_command(kind, hook));
        if (!ran) {
          spdlog::error("Setup hook {}/{} for sandbox {} failed to execute: {}", i, n, id, ran.error().message());
        } else if (ran->exit_code == 0) {
          spdlog::info("Setup hook {}/{} for sandbox {} completed successfully", i, n, id);
        } else {
          spdlog::error("Setup hook {}/{} for sandbox {} exited with code {}:\nstdout: {}\nstderr: {}", i, n, id,
                        ran->exit_code, ran->stdout, ran->stderr);
        }
      }
    }
  }

  // Built from the local copy of the record, with Running set outright rather than asked of the
  // back end.
  auto info = models::SandboxInfo::from_meta(meta, models::SandboxStatus::Running, std::nullopt, std::nullopt, s.clock());
  spdlog::info("Sandbox created successfully: {}", id);
  co_return info;
}

}  // namespace kel_ctrl::sandbox
