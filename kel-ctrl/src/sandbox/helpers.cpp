/*
 * Builds the shell text that starts sandboxes, checks mounts and paths, and converts stored
 * records into driver input. The command builders only return strings; running them is left to the
 * caller. The functions share no state: each works from its arguments, and some also look at the
 * file system or the persistence store. Failures come back as error results or empty optionals, so
 * callers must test before use.
 */
#include "sandbox/helpers.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "driver/apple_vf.hpp"
#include "driver/docker.hpp"
#include "driver/guest_command.hpp"
#include "driver/wasip2.hpp"
#include "driver/wasix.hpp"
#include "models/helpers.hpp"
#include "utils/base64.hpp"

namespace kel_ctrl::sandbox {

std::optional<std::string> compose_start_command(const std::optional<std::string>& start_command,
                                                 const std::optional<std::string>& working_dir,
                                                 const models::EnvMap& env) {
  std::string prefix = models::build_env_prefix(env);
  // With no command the environment prefix stands alone and the working directory is left out; the
  // answer is empty only when the prefix is empty too.
  if (!start_command) {
    if (prefix.empty()) return std::nullopt;
    return prefix;
  }
  if (working_dir) {
    if (prefix.empty()) return fmt::format("cd {} && {}", *working_dir, *start_command);
    // In a plain "cd dir && command" line the prefix would reach only the cd, so sh -c joins both
    // under it and the command sees the variables too.
    return fmt::format("{} sh -c 'cd {} && {}'", prefix, *working_dir, *start_command);
  }
  if (prefix.empty()) return *start_command;
  return fmt::format("{} sh -c '{}'", prefix, *start_command);
}

std::optional<std::string> compose_quoted_start_command(const std::optional<std::string>& start_command,
                                                        const std::optional<std::string>& working_dir,
                                                        const models::EnvMap& env) {
  if (!start_command) return compose_start_command(start_command, working_dir, env);
  // Only the directory is quoted here, since the command is shell text whose pipes and operators
  // must keep working. Under a prefix the whole line is quoted once more below: the outer shell
  // removes that layer and sh -c gets this text unchanged.
  std::string inner = working_dir ? fmt::format("cd {} && {}", driver::shell_quote(*working_dir), *start_command)
                                  : *start_command;
  std::string prefix = models::build_env_prefix(env);
  if (prefix.empty()) return inner;
  return fmt::format("{} sh -c {}", prefix, driver::shell_quote(inner));
}

std::optional<std::string> infer_static_server_start_command(std::string_view image) {
  auto first = image.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return std::nullopt;
  auto last = image.find_last_not_of(" \t\n\r\f\v");
  std::string lowered(image.substr(first, last - first + 1));
  // Lowers A to Z by hand, so the match ignores case without depending on the process locale.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c); });
  // A substring match, so a registry path or a tag does not matter: "registry/Static-Web-Server:2"
  // gets the arguments too.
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
  // The test for the root comes after the look for docs, so the root's own directory is tried
  // before giving up. From /a/b the order is /a/b/docs, /a/docs, /docs. A candidate that cannot be
  // examined counts as absent and the walk goes on.
  while (true) {
    auto candidate = dir / "docs";
    if (std::filesystem::is_directory(candidate, ec)) return candidate.string();
    if (!dir.has_relative_path()) return std::nullopt;
    dir = dir.parent_path();
  }
}

Result<std::vector<models::MountConfig>> validate_mounts(const std::vector<models::MountConfig>& mounts) {
  for (const auto& m : mounts) {
    // The empty test must come first, because front() on an empty string is undefined.
    if (m.sandbox_path.empty() || m.sandbox_path.front() != '/') {
      return std::unexpected(AppError::invalid_mount_path(fmt::format("Sandbox path must be absolute: {}", m.sandbox_path)));
    }
    std::error_code ec;
    auto found = std::filesystem::status(m.host_path, ec);
    // A not-found status counts as a failure even when ec is clear, so the one test below covers
    // both a missing path and one whose status cannot be read.
    if (!ec && !std::filesystem::exists(found)) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    if (ec) return std::unexpected(AppError::invalid_mount_path(fmt::format("Host path does not exist: {}", m.host_path)));
  }
  return mounts;
}

Result<models::MountConfig> get_mount(const models::SandboxMeta& meta, std::string_view sandbox_path) {
  for (const auto& m : meta.mounts) {
    // The match is on exact text: "/data" does not find a mount recorded as "/data/".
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
  // Leading slashes must go, because joining a path with an absolute one discards the left side.
  // "/etc/x" becomes "etc/x" and lands under the host directory.
  std::string_view rest = file_path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::filesystem::path relative{std::string(rest)};
  // Compares whole components, so "a/../b" is refused while a file called "a..b" passes.
  for (const auto& part : relative) {
    if (part == "..") {
      return std::unexpected(AppError::path_traversal_error(std::string(file_path)));
    }
  }
  return std::filesystem::path(mount.host_path) / relative;
}

Result<models::PersistedSandbox> load_persisted_by_id_or_slug(const persistence::PersistenceManager& store,
                                                              const std::string& id_or_slug) {
  if (!persistence::is_valid_sandbox_id(id_or_slug)) {
    return std::unexpected(AppError::sandbox_not_found(id_or_slug));
  }
  // The id is tried first and so wins over an equal slug. Any load failure, not just a missing
  // record, falls through to the slug search.
  if (auto loaded = store.load_sandbox_metadata(id_or_slug)) return loaded;
  auto by_slug = store.find_sandbox_by_slug(id_or_slug);
  // A search that failed and one that found nothing give the same answer.
  if (!by_slug || !*by_slug) return std::unexpected(AppError::sandbox_not_found(id_or_slug));
  return store.load_sandbox_metadata(**by_slug);
}

std::string_view sandbox_type_display(models::SandboxType type) {
  switch (type) {
    case models::SandboxType::Shell: return "Shell";
    case models::SandboxType::Python: return "Python";
    case models::SandboxType::Node: return "Node.js";
  }
  return "Shell";
}

std::optional<std::string> resolved_image_from_handle(driver::BackendType kind, driver::VmHandle& handle) {
  using driver::BackendType;
  // The kind picks which handle type to ask for, and a handle that is not of that type gives no
  // image.
  switch (kind) {
    case BackendType::Wasix:
      if (auto* h = driver::handle_as<driver::WasixHandle>(handle)) return h->image();
      return std::nullopt;
    case BackendType::WasiP2:
      if (auto* h = driver::handle_as<driver::WasiP2Handle>(handle)) return h->image();
      return std::nullopt;
    case BackendType::AppleVf:
      if (auto* h = driver::handle_as<driver::AppleVfHandle>(handle)) return h->image();
      return std::nullopt;
    case BackendType::Docker:
      if (auto* h = driver::handle_as<driver::DockerHandle>(handle)) return h->image();
      return std::nullopt;
    default: return std::nullopt;
  }
}

std::vector<driver::HostEntry> dedupe_sibling_host_entries(const std::vector<SiblingHostEntry>& entries) {
  std::map<std::string_view, const SiblingHostEntry*> newest;
  for (const auto& e : entries) {
    // Keys and pointers refer into the entries argument, which outlives the map. For one alias
    // created at 5, 9 and 7, the first is stored, 9 replaces it and 7 changes nothing; on a tie
    // the earlier entry in the list stays.
    auto [it, fresh] = newest.try_emplace(e.alias, &e);
    if (!fresh && e.created > it->second->created) it->second = &e;
  }
  std::vector<driver::HostEntry> out;
  out.reserve(newest.size());
  for (const auto& [alias, e] : newest) out.push_back(driver::HostEntry{.host = e->alias, .ip = e->address});
  return out;
}

driver::CreateParams create_params_from_record(const models::SandboxMeta& r, std::optional<std::string> start_command) {
  return driver::CreateParams{.id = r.id,
                              .sandbox_type = r.sandbox_type,
                              .image = r.resolved_image.value_or(r.image),
                              .cpus = r.cpus,
                              .memory = r.memory,
                              .start_command = std::move(start_command),
                              .mounts = r.mounts,
                              .port_mappings = r.port_specs,
                              .disk_size_gb = r.disk_size_gb,
                              .cpu_quota = r.cpu_quota,
                              .network_policy = r.network_policy,
                              .project_snapshot = r.project_snapshot};
}

bool is_firecracker_kind(driver::BackendType kind) {
  return kind == driver::BackendType::Firecracker || kind == driver::BackendType::FirecrackerContainerd;
}

bool is_container_kind(driver::BackendType kind) {
  return kind == driver::BackendType::Docker || kind == driver::BackendType::AppleVf;
}

std::string setup_hook_command(driver::BackendType kind, std::string_view hook) {
  if (!runs_guest_commands(kind)) return fmt::format("sh -c {}", driver::shell_quote(hook));
  // Quoting makes the hook one word, so sudo covers all of it; unquoted, the second half of "a &&
  // b" would run without sudo.
  return fmt::format("sudo sh -c {}", driver::shell_quote(hook));
}

bool runs_guest_commands(driver::BackendType kind) {
  using driver::BackendType;
  // This lists the exceptions, so a back end added to the enum counts as a guest, and gets sudo
  // for its setup hooks, until it is named here.
  return kind != BackendType::SandboxExec && kind != BackendType::Wasix && kind != BackendType::WasiP2;
}

std::string build_start_script(const models::EnvMap& env, const std::optional<std::string>& working_dir,
                               std::string_view start_command) {
  // The order matters: PATH is set before the profiles so they can build on it, and the variables
  // are exported after them so that the sandbox's own values win. A missing profile does not stop
  // the script.
  std::string script =
      "#!/usr/bin/env bash\n"
      "export PATH=\"$HOME/.bun/bin:$HOME/.local/bin:$HOME/.cargo/bin:$PATH\"\n"
      "source ~/.profile 2>/dev/null\n"
      "source ~/.bashrc 2>/dev/null\n";
  for (const auto& [name, value] : env) {
    script += fmt::format("export {}='", name);
    for (char c : value) {
      // Closes the quoted text, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
      // Nothing else is special inside single quotes, so dollar signs and newlines stay literal.
      if (c == '\'') script += "'\\''";
      else script += c;
    }
    script += "'\n";
  }
  if (working_dir) script += fmt::format("cd {}\n", driver::shell_quote(*working_dir));
  script += start_command;
  return script;
}

std::string start_script_write_command(std::string_view script) {
  // Base64 text holds no quotes, spaces or dollar signs, so it needs no quoting, whatever the
  // script contains. The file is made executable only if the decoding succeeded.
  return fmt::format("printf '%s' {} | base64 -d > /tmp/tovu-start.sh && chmod +x /tmp/tovu-start.sh",
                     utils::base64_encode(script));
}

bool is_apple_busy_error(std::string_view text) {
  // One marker anywhere in the text is enough; the search is case-sensitive.
  for (std::string_view marker : {"0xfae94002", "0xfae94007", "resource is busy", "owning resource is busy"}) {
    if (text.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace kel_ctrl::sandbox
