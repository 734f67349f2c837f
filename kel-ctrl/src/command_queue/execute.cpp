/*
 * Turns a create request into CreateParams, has the executor create the sandbox, and records the
 * usage start only once that succeeded. The archive path first makes a folder for the sandbox
 * below the data directory, unpacks into a staging folder inside it, moves the content to the
 * workspace and mounts the workspace as the first mount. From the moment that folder exists, each
 * error result removes it again before it is returned. File-system work is handed to the
 * executor's blocking pool while the coroutine waits, so the steps of one call run strictly one
 * after another.
 */
#include "command_queue/execute.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "models/helpers.hpp"
#include "runtime/blocking.hpp"
#include "storage/archive.hpp"
#include "storage/placement.hpp"
#include "utils/debug_quote.hpp"
#include "utils/unicode_text.hpp"

namespace kel_ctrl::command_queue {
namespace fs = std::filesystem;
using models::SizeClass;

namespace {

// Where a workspace mounted at "/" lives inside the sandbox folder.
constexpr std::string_view kRootWorkspace = "root";

std::string quoted(const fs::path& p) { return utils::debug_quoted(p.string()); }

// sandbox_path without its leading "/"; a ".." component is refused.
Result<fs::path> relative_workspace_path(std::string_view sandbox_path) {
  // All leading slashes go, because joining an absolute path onto the sandbox folder with
  // operator/ would replace the folder instead of extending it. "//work/app" gives "work/app"; "/"
  // gives an empty path, which stands for the root workspace.
  std::string_view rel = sandbox_path;
  while (rel.starts_with('/')) rel.remove_prefix(1);
  fs::path out(rel);
  for (const auto& part : out) {
    // Whole components are compared, so "a/../b" is refused while a name such as "a..b" passes.
    if (part == "..") {
      return std::unexpected(AppError::invalid_request(
          fmt::format("sandbox_path must not contain '..' components: {}", sandbox_path)));
    }
  }
  return out;
}

// symlink_status looks at the entry itself, so a link to a directory gives false. A path that is
// missing or can't be read gives false too, as the error code is dropped.
bool is_real_directory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

// Creates each missing component of `rel` below `root` without following a symbolic link, so
// a link unpacked from the archive can never carry the workspace outside the sandbox folder.
std::expected<void, std::string> make_workspace_dir(const fs::path& root, const fs::path& rel) {
  fs::path at = root;
  for (const auto& part : rel) {
    // A trailing slash yields an empty last component and "." names the folder already reached;
    // neither needs a mkdir.
    if (part.empty() || part == ".") continue;
    at /= part;
    struct stat st{};
    // lstat doesn't follow a link at this component, so a link is reported as a link and refused
    // with ENOTDIR even when it points to a directory. Components checked earlier in the loop are
    // known to be real directories.
    if (::lstat(at.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return std::unexpected(std::error_code(ENOTDIR, std::generic_category()).message());
    }
    // EEXIST is let through because the entry may have appeared since the lstat; the check that
    // follows then decides whether it is a real directory.
    if (::mkdir(at.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(std::error_code(errno, std::generic_category()).message());
    }
    if (!is_real_directory(at)) return std::unexpected(std::error_code(ENOTDIR, std::generic_category()).message());
  }
  return {};
}

// Moves what was unpacked into `staging` to where the workspace expects it and creates the
// workspace. The archive's top-level entry that holds the workspace goes to the sandbox folder;
// when the workspace is new, every other entry goes into it; what is left stays in the staging
// folder, which the caller removes, so nothing of the archive lands beside the sandbox's own files.
Result<void> place_workspace(const fs::path& sandbox_dir, const fs::path& workspace, const fs::path& rel,
                             const std::optional<fs::path>& staging) {
  std::error_code ec;
  // The empty path is handled first because it has no first component, which the code further down
  // dereferences.
  if (rel.empty()) {
    // A workspace of "/" is a folder of its own, not the sandbox folder: sandboxed code must not
    // reach the record (sandbox.yaml) or the other files the daemon keeps there.
    if (auto made = make_workspace_dir(sandbox_dir, kRootWorkspace); !made) {
      return std::unexpected(AppError::sandbox_creation_failed(
          fmt::format("Failed to create workspace directory {}: {}", quoted(workspace), made.error())));
    }
    if (staging) TRY(storage::move_root_archive_contents_into_mount(*staging, workspace, rel));
    return {};
  }
  if (staging) {
    // For rel "work/app" this is "work": the whole entry moves, bringing work/app along if the
    // archive has it. Staging lies inside the sandbox folder, so a rename is enough and nothing is
    // copied. A plain file or a link of that name isn't moved here.
    const fs::path first = *rel.begin();
    if (is_real_directory(*staging / first)) {
      fs::rename(*staging / first, sandbox_dir / first, ec);
      if (ec) {
        return std::unexpected(AppError::internal_error(
            fmt::format("Failed to move {} into {}: {}", quoted(*staging / first), quoted(sandbox_dir), ec.message())));
      }
    }
  }
  // Asked after the rename and before the directories are made, since afterwards the answer would
  // be true in every case. With rel "work/app", an archive holding work/app/x and README gives
  // true and README stays in staging; one holding only src and README gives false, and both go
  // into the new workspace.
  const bool existed = is_real_directory(workspace);
  if (auto made = make_workspace_dir(sandbox_dir, rel); !made) {
    return std::unexpected(AppError::sandbox_creation_failed(
        fmt::format("Failed to create workspace directory {}: {}", quoted(workspace), made.error())));
  }
  if (staging && !existed) {
    TRY(storage::move_root_archive_contents_into_mount(*staging, workspace, rel));
  }
  return {};
}

// The error is dropped because callers already have the result they will return. remove_all
// deletes symbolic links themselves and not what they point to.
void remove_dir(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

// Micro and Mini have one vCPU held down by a quota: 25000 of a period of 100000 is a quarter of a
// CPU, 50000 is half. The larger classes have no quota. Memory doubles from class to class, from
// 512 * 1024 * 1024 for Micro to 8 * 1024 * 1024 * 1024 for Large.
Resources size_class_resources(std::optional<SizeClass> size_class) {
  if (!size_class) return {};
  switch (*size_class) {
    case SizeClass::Micro: return {1, 536870912ull, models::CpuQuota{25000, kCpuQuotaPeriod}};
    case SizeClass::Mini: return {1, 1073741824ull, models::CpuQuota{50000, kCpuQuotaPeriod}};
    case SizeClass::Small: return {1, 2147483648ull, std::nullopt};
    case SizeClass::Medium: return {2, 4294967296ull, std::nullopt};
    case SizeClass::Large: return {4, 8589934592ull, std::nullopt};
  }
  // Reached by a value that no case handles; it gets no limits, like an absent class.
  return {};
}

// The image is resolved before anything else because the sandbox type may be inferred from it, and
// a failed download ends the call before the manager is asked for anything.
boost::asio::awaitable<Result<models::SandboxInfo>> execute_create(CommandExecutor& executor,
                                                                   models::CreateSandboxRequest request,
                                                                   CommandContext context) {
  std::string image = request.image;
  if (request.s3_image_key) {
    CO_TRY_ASSIGN(path, co_await executor.download_s3_image(*request.s3_image_key, request.image));
    spdlog::info("Resolved cloud image '{}' to local path: {}", request.image, path);
    // From here on the local path stands in for the requested name, both for the type inference
    // and for the manager.
    image = std::move(path);
  }

  Resources resources;
  if (request.backend_type == driver::BackendType::FirecrackerContainerd) {
    // that back end sizes its sandboxes itself
  } else if (request.cpus || request.memory) {
    // One explicit value switches the size class off entirely: memory alone with class Large
    // leaves cpus empty and doesn't take the class's 4.
    resources = {request.cpus, request.memory, std::nullopt};
  } else {
    resources = size_class_resources(request.size_class);
  }

  CreateParams params;
  params.name = request.name;
  // The inference reads image, so it has to come before the move into params just below.
  params.sandbox_type = request.sandbox_type ? *request.sandbox_type
                                             : models::CreateSandboxRequest::infer_type_from_image(image);
  params.image = std::move(image);
  params.cpus = resources.cpus;
  params.memory = resources.memory;
  params.cpu_quota = resources.cpu_quota;
  params.disk_size_gb = request.disk_size_gb;
  params.mounts = std::move(request.mounts);
  params.ttl_seconds = request.ttl_seconds;
  params.slug = std::move(request.slug);
  params.start_command = std::move(request.start_command);
  params.backend_type = request.backend_type;
  params.working_directory = std::move(request.working_directory);
  params.project_snapshot = std::move(request.project_snapshot);
  params.port_specs = models::merge_port_specs(request.port_mappings, request.open_ports);
  // An absent map or hook list becomes an empty one, as CreateParams has no optional for them.
  params.env_vars = std::move(request.env_vars).value_or(models::EnvMap{});
  params.setup_hooks = std::move(request.setup_hooks).value_or(std::vector<std::string>{});
  params.network_policy = request.needs_network ? driver::NetworkPolicy::Shared : driver::NetworkPolicy::Isolated;

  CO_TRY_ASSIGN(info, co_await executor.create_with_id(std::move(params)));
  // The class is passed on as requested, possibly none, even when explicit cpus or memory decided
  // the resources. The id comes from the manager's answer, because no id was preset.
  co_await executor.record_sandbox_started(info.id, std::move(context), request.size_class);
  co_return info;
}

// Without a preset id the inner function makes one, and without a provision id it reports no
// phase.
boost::asio::awaitable<Result<models::SandboxInfo>> execute_create_from_archive(
    CommandExecutor& executor, models::CreateFromArchiveRequest request, CommandContext context) {
  co_return co_await execute_create_from_archive_inner(executor, std::move(request), std::move(context),
                                                       std::nullopt, std::nullopt);
}

// Whatever can be refused from the request alone, as well as the data directory lookup, comes
// before the sandbox folder is made, so those errors leave nothing to clean up. Every error return
// after that point removes the folder first.
boost::asio::awaitable<Result<models::SandboxInfo>> execute_create_from_archive_inner(
    CommandExecutor& executor, models::CreateFromArchiveRequest request, CommandContext context,
    std::optional<std::string> sandbox_id, std::optional<std::string> provision_id) {
  using driver::BackendType;
  // The default also decides the image download: a request with s3_image_key and no back end
  // counts as AppleVf and is refused below.
  const BackendType backend = request.backend_type.value_or(BackendType::AppleVf);

  if (request.s3_image_key) {
    // Only a starting value: each branch below either overwrites it or returns.
    Result<std::string> fetched = std::unexpected(AppError::other(""));
    if (backend == BackendType::Firecracker) {
      fetched = co_await executor.download_s3_image(*request.s3_image_key, request.image);
    } else if (backend == BackendType::Libvirt || backend == BackendType::Kvm) {
      // kvm reads the same qcow2 images as libvirt
      fetched = co_await executor.download_s3_libvirt_image(*request.s3_image_key, request.image,
                                                            request.s3_image_format.value_or("qcow2"));
    } else {
      co_return std::unexpected(AppError::invalid_request(fmt::format(
          "s3_image_key is only supported for firecracker, libvirt, and kvm backends (got {})",
          driver::debug_name(backend))));
    }
    if (!fetched) co_return std::unexpected(std::move(fetched).error());
    spdlog::info("Resolved public image '{}' (backend={}) to local path: {}", request.image,
                 driver::debug_name(backend), *fetched);
    request.image = std::move(*fetched);
    // The phase changes only after a finished download and only for a tracked provision; a request
    // without s3_image_key never sets it here.
    if (provision_id) co_await executor.set_provision_phase(*provision_id, "warming_up");
  }

  const std::uint64_t ttl_seconds = request.ttl_seconds.value_or(3600);
  auto port_specs = models::merge_port_specs(request.port_mappings, request.open_ports);
  // Recorded as the usage class at the end even when explicit cpus or memory make the resources
  // differ from it. A request with no class counts as Small.
  const SizeClass usage_class = request.size_class.value_or(SizeClass::Small);
  Resources resources;
  // Either explicit value turns off both the class and its quota; a value not given stays empty
  // and isn't filled in from the class.
  if (request.cpus) {
    resources = {request.cpus, request.memory, std::nullopt};
  } else if (request.memory) {
    resources = {std::nullopt, request.memory, std::nullopt};
  } else {
    resources = size_class_resources(usage_class);
  }

  // A made-up id keeps only the first 8 characters of the UUID, as in "sb-1a2b3c4d". Should that
  // name already be taken, the exclusive mkdir below fails with EEXIST.
  const std::string id = sandbox_id ? *sandbox_id : "sb-" + new_uuid_v4().substr(0, 8);
  CO_TRY_ASSIGN(data_dir, executor.data_dir());
  const fs::path sandbox_dir = data_dir / "sandboxes" / id;
  CO_TRY_ASSIGN(rel, relative_workspace_path(request.sandbox_path));
  // "/work/app" becomes work/app inside the sandbox folder, and "/" becomes its "root" subfolder.
  const fs::path workspace = rel.empty() ? sandbox_dir / kRootWorkspace : sandbox_dir / rel;

  if (request.s3_archive_key) {
    spdlog::info("Creating sandbox {} from archive '{}', extracting to {}", id, *request.s3_archive_key,
                 quoted(sandbox_dir));
  } else {
    spdlog::info("Creating sandbox {} with empty workspace at {}", id, quoted(workspace));
  }

  auto& pool = executor.blocking_pool();
  // Capturing by reference works because the coroutine is suspended, with its locals alive, until
  // the lambda has run.
  auto made = co_await runtime::blocking(pool, [&sandbox_dir]() -> Result<void> {
    std::error_code ec;
    // Only the parent may already exist. The sandbox folder itself is left to mkdir, which, unlike
    // create_directories, reports an existing folder as an error.
    fs::create_directories(sandbox_dir.parent_path(), ec);
    // Made exclusively: a failure further on removes the folder, so it must be this call's own.
    if (!ec && ::mkdir(sandbox_dir.c_str(), 0777) != 0) ec.assign(errno, std::generic_category());
    if (ec) {
      return std::unexpected(AppError::sandbox_creation_failed(
          fmt::format("Failed to create sandbox directory {}: {}", quoted(sandbox_dir), ec.message())));
    }
    return {};
  });
  // No removal here: after EEXIST the folder belongs to some other sandbox.
  if (!made) co_return std::unexpected(std::move(made).error());

  // The archive is unpacked beside the sandbox's files only inside a folder of its own.
  std::optional<fs::path> staging;
  if (request.s3_archive_key) {
    // The random part keeps the staging name from meeting an entry of the archive when that entry
    // is moved up into the sandbox folder.
    staging = sandbox_dir / (".archive-" + new_uuid_v4());
    auto extracted = co_await executor.extract_cloud_archive(*request.s3_archive_key, *staging);
    if (!extracted) {
      co_await runtime::blocking(pool, [&sandbox_dir] { remove_dir(sandbox_dir); });
      co_return std::unexpected(std::move(extracted).error());
    }
  }

  auto placed = co_await runtime::blocking(pool, [&]() -> Result<void> {
    auto out = place_workspace(sandbox_dir, workspace, rel, staging);
    // Staging goes on success and failure alike, and before the permission pass, which then
    // doesn't walk through leftovers.
    if (staging) remove_dir(*staging);
    if (!out) return out;
    // Has to run before the chmod below: it starts at the sandbox folder itself, so run later it
    // could undo the 0700.
    storage::fix_permissions_recursive(sandbox_dir);
    // The folder will also hold the sandbox's record, environment values included: it stays
    // private; only the workspace inside it is opened up.
    if (::chmod(sandbox_dir.c_str(), 0700) != 0) {
      spdlog::warn("chmod 700 failed on {}: {}", quoted(sandbox_dir), std::error_code(errno, std::generic_category()).message());
    }
    return out;
  });
  if (!placed) {
    co_await runtime::blocking(pool, [&sandbox_dir] { remove_dir(sandbox_dir); });
    co_return std::unexpected(std::move(placed).error());
  }

  // The path is handed on as text in the mount. On POSIX a path is plain bytes, which string()
  // returns unchecked, so the encoding is tested here.
  std::string host_path = workspace.string();
  if (!utils::is_valid_utf8(host_path)) {
    // The folder is this call's own (made exclusively above): it goes with the failure.
    co_await runtime::blocking(pool, [&sandbox_dir] { remove_dir(sandbox_dir); });
    co_return std::unexpected(AppError::sandbox_creation_failed("Host directory path is not valid UTF-8"));
  }

  CreateParams params;
  // The manager must use this id, since the folder and the mount's host path are already built
  // from it.
  params.id = id;
  params.name = std::move(request.name);
  params.sandbox_type = models::SandboxType::Shell;
  params.image = std::move(request.image);
  params.cpus = resources.cpus;
  params.memory = resources.memory;
  params.cpu_quota = resources.cpu_quota;
  // The workspace mount comes first and the request's own mounts follow in their order.
  // sandbox_path is copied because shell_workdir needs it again.
  params.mounts.push_back(models::MountConfig{std::move(host_path), request.sandbox_path, false});
  for (auto& mount : request.mounts) params.mounts.push_back(std::move(mount));
  params.ttl_seconds = ttl_seconds;
  params.start_command = std::move(request.start_command);
  params.backend_type = backend;
  params.port_specs = std::move(port_specs);
  params.working_directory = std::move(request.working_directory);
  params.env_vars = std::move(request.env_vars).value_or(models::EnvMap{});
  params.setup_hooks = std::move(request.setup_hooks).value_or(std::vector<std::string>{});
  // Fixed for this path; nothing in the request is consulted for it.
  params.network_policy = driver::NetworkPolicy::Isolated;
  params.shell_workdir = request.sandbox_path;

  auto created = co_await executor.create_with_id(std::move(params));
  if (!created) {
    // The manager didn't take the sandbox over, so the unpacked workspace has no owner left and is
    // removed.
    co_await runtime::blocking(pool, [&sandbox_dir] { remove_dir(sandbox_dir); });
    co_return std::unexpected(std::move(created).error());
  }
  co_await executor.record_sandbox_started(created->id, std::move(context), usage_class);
  co_return std::move(*created);
}

// When the key can't be resolved to an archive path, that error is returned and dest isn't
// touched.
Result<void> extract_local_store_archive(std::string_view key, const fs::path& dest) {
  auto archive = TRY(storage::local_cloud_archive_path(key));
  return storage::extract_local_cloud_archive(archive, dest);
}

}  // namespace kel_ctrl::command_queue
