#pragma once
// Small synchronous helpers of the lifecycle operations: start commands, working directories and
// mounts. They touch no manager state.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/records.hpp"
#include "models/sandbox.hpp"
#include "result.hpp"

namespace kel_ctrl::sandbox {

// The shell text that runs `start_command` in `working_dir` with `env`; command and directory
// are inserted verbatim (callers own their quoting).
std::optional<std::string> compose_start_command(const std::optional<std::string>& start_command,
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

}  // namespace kel_ctrl::sandbox
