#pragma once
// Small synchronous helpers of the lifecycle operations: start commands, working directories and
// mounts. They touch no manager state.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/driver.hpp"
#include "models/records.hpp"
#include "models/sandbox.hpp"
#include "persistence/persistence_manager.hpp"
#include "result.hpp"

namespace kel_ctrl::sandbox {

// The shell text that runs `start_command` in `working_dir` with `env`; command and directory
// are inserted verbatim (callers own their quoting).
std::optional<std::string> compose_start_command(const std::optional<std::string>& start_command,
                                                 const std::optional<std::string>& working_dir,
                                                 const models::EnvMap& env);
// As compose_start_command, but the working directory is one quoted word and a command under an
// environment prefix reaches `sh -c` as one quoted word, so neither can break out of its place.
std::optional<std::string> compose_quoted_start_command(const std::optional<std::string>& start_command,
                                                        const std::optional<std::string>& working_dir,
                                                        const models::EnvMap& env);
// "--port 8080 --root /docs" for static web-server images.
std::optional<std::string> infer_static_server_start_command(std::string_view image);
// The explicit directory, else the first mount's sandbox path.
std::optional<std::string> infer_working_directory(const std::optional<std::string>& working_dir,
                                                   const std::vector<models::MountConfig>& mounts);
// The nearest `docs` directory at or above the current directory.
std::optional<std::string> find_docs_dir();
// A copy of the list, or InvalidMountPath for the first bad mount.
Result<std::vector<models::MountConfig>> validate_mounts(const std::vector<models::MountConfig>& mounts);
// The mount with exactly this sandbox path, or MountNotFound listing the available ones.
Result<models::MountConfig> get_mount(const models::SandboxMeta& meta, std::string_view sandbox_path);
// `file_path` taken relative to the mount's host directory; PathTraversalError for "..".
Result<std::filesystem::path> resolve_file_path(const models::MountConfig& mount, std::string_view file_path);

// The stored record named by an id, else the newest with that slug. SandboxNotFound for the
// argument when neither names one (and before any file is read for an argument that is no
// single path component); the load error when the slug's record cannot be read.
Result<models::PersistedSandbox> load_persisted_by_id_or_slug(const persistence::PersistenceManager& store,
                                                              const std::string& id_or_slug);

// "Shell", "Python" or "Node.js".
std::string_view sandbox_type_display(models::SandboxType type);

// The image the live handle runs, for the back ends whose handles know one.
std::optional<std::string> resolved_image_from_handle(driver::BackendType kind, driver::VmHandle& handle);

// A sibling sandbox as a new one sees it: its slug, its guest address, its creation instant.
struct SiblingHostEntry {
  std::string alias;
  std::string address;
  models::MonoTime created;
};
// One entry per alias, the newest sibling's, in alias order.
std::vector<driver::HostEntry> dedupe_sibling_host_entries(const std::vector<SiblingHostEntry>& entries);

// What a back end gets to rebuild a recorded sandbox: the record's values (its resolved image
// when it has one) with `start_command`.
driver::CreateParams create_params_from_record(const models::SandboxMeta& record,
                                               std::optional<std::string> start_command);
// Firecracker guests learn their siblings' addresses from the manager.
bool is_firecracker_kind(driver::BackendType kind);
// The back ends whose sandboxes are containers of a container tool (Docker, Apple's).
bool is_container_kind(driver::BackendType kind);

// --- guest commands of start and restart ----------------------------------------------------
// Whether the sandbox is a guest of its own (a VM or a container). Host-process back ends run
// on the daemon's host, where guest repairs and scripts in /tmp would act on the host itself.
bool runs_guest_commands(driver::BackendType kind);

// The command that runs one setup hook: "sudo sh -c <hook>" in a guest; a host-process sandbox
// has no root of its own to give (sudo there would mean the daemon's host), so "sh -c <hook>".
std::string setup_hook_command(driver::BackendType kind, std::string_view hook);

// Remounts the guest's 9p shares after a rebuild.
inline constexpr std::string_view kMountRecoveryCommand =
    "modprobe 9p 2>/dev/null; modprobe 9pnet 2>/dev/null; modprobe 9pnet_virtio 2>/dev/null; "
    "sed -i 's/access=any/access=client/g' /etc/fstab 2>/dev/null; mount -a 2>/dev/null || true";

// The script that relaunches a start command after a restart: a login-like PATH, the variables,
// the working directory, then the command.
std::string build_start_script(const models::EnvMap& env, const std::optional<std::string>& working_dir,
                               std::string_view start_command);
// The guest command that writes the script (Base64 in transit) to /tmp/tovu-start.sh.
std::string start_script_write_command(std::string_view script);
// Runs the script detached as the guest user, output to /tmp/tovu-start-cmd.log; prints its pid.
inline constexpr std::string_view kStartScriptLaunchCommand =
    "setsid sudo -iu tovu /tmp/tovu-start.sh > /tmp/tovu-start-cmd.log 2>&1 < /dev/null & echo \"pid=$!\"";

// A build error of Apple's container tool that says the previous instance still holds resources.
bool is_apple_busy_error(std::string_view text);

}  // namespace kel_ctrl::sandbox
