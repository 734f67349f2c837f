#include "sandbox/helpers.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "models/helpers.hpp"

namespace kel_ctrl::sandbox {

std::optional<std::string> compose_start_command(const std::optional<std::string>& start_command,
                                                 const std::optional<std::string>& working_dir,
                                                 const models::EnvMap& env) {
  std::string prefix = models::build_env_prefix(env);
  if (!start_command) {
    if (prefix.empty()) return std::nullopt;
    return prefix;
  }
  if (working_dir) {
    if (prefix.empty()) return fmt::format("cd {} && {}", *working_dir, *start_command);
    return fmt::format("{} sh -c 'cd {} && {}'", prefix, *working_dir, *start_command);
  }
  if (prefix.empty()) return *start_command;
  return fmt::format("{} sh -c '{}'", prefix, *start_command);
}

std::optional<std::string> infer_static_server_start_command(std::string_view image) {
  auto first = image.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return std::nullopt;
  auto last = image.find_last_not_of(" \t\n\r\f\v");
  std::string lowered(image.substr(first, last - first + 1));
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c); });
  if (lowered.find("static-web-server") != std::string::npos || lowered.find("spin-fileserver") != std::string::npos) {
    return std::string("--port 8080 --root /docs");
  }
  return std::nullopt;
}

std::optional<std::string> infer_working_directory(const std::optional<std::string>& working_dir,
                                                   const std::vector<models::MountConfig>& mounts) {
  if (working_dir) return working_dir;
  if (!mounts.empty()) return mounts.front().sandbox_path;
  return std::nullopt;
}

std::optional<std::string> find_docs_dir() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  while (true) {
    auto candidate = dir / "docs";
    if (std::filesystem::is_directory(candidate, ec)) return candidate.string();
    if (!dir.has_relative_path()) return std::nullopt;
    dir = dir.parent_path();
  }
}

Result<std::vector<models::MountConfig>> validate_mounts(const std::vector<models::MountConfig>& mounts) {
  for (const auto& m : mounts) {
    if (m.sandbox_path.empty() || m.sandbox_path.front() != '/') {
      return std::unexpected(AppError::invalid_mount_path(fmt::format("Sandbox path must be absolute: {}", m.sandbox_path)));
    }
    std::error_code ec;
    auto found = std::filesystem::status(m.host_path, ec);
    if (!ec && !std::filesystem::exists(found)) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    if (ec) return std::unexpected(AppError::invalid_mount_path(fmt::format("Host path does not exist: {}", m.host_path)));
  }
  return mounts;
}

Result<models::MountConfig> get_mount(const models::SandboxMeta& meta, std::string_view sandbox_path) {
  for (const auto& m : meta.mounts) {
    if (m.sandbox_path == sandbox_path) return m;
  }
  std::string available = "[";
  for (std::size_t i = 0; i < meta.mounts.size(); ++i) {
    if (i) available += ", ";
    available += fmt::format("\"{}\"", meta.mounts[i].sandbox_path);
  }
  available += "]";
  return std::unexpected(AppError::mount_not_found(fmt::format("{} (available mounts: {})", sandbox_path, available)));
}

Result<std::filesystem::path> resolve_file_path(const models::MountConfig& mount, std::string_view file_path) {
  std::string_view rest = file_path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::filesystem::path relative{std::string(rest)};
  for (const auto& part : relative) {
    if (part == "..") {
      return std::unexpected(AppError::path_traversal_error(std::string(file_path)));
    }
  }
  return std::filesystem::path(mount.host_path) / relative;
}

}  // namespace kel_ctrl::sandbox
