/*
 * Applies a partial settings change to an existing sandbox and keeps its two records, the saved
 * one and the one in memory, in step. The update logs the request, takes the sandbox's lifecycle
 * lock, checks that the sandbox exists and that a requested slug is free, then edits the saved
 * record and writes it before touching memory. Both records get the same request through overloads
 * of one apply step, where an absent field leaves the old value. The lock is held until the final
 * view has been read.
 */
#include "sandbox/update_settings.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "driver/sandbox_exec.hpp"
#include "models/helpers.hpp"
#include "utils/debug_quote.hpp"

namespace kel_ctrl::sandbox {

namespace {

using models::UpdateSandboxRequest;

// Keeps a field that was not sent (None) apart in the log from one sent with an empty value (Some
// around it).
template <class T, class Show>
std::string debug_opt(const std::optional<T>& v, Show show) {
  return v ? fmt::format("Some({})", show(*v)) : std::string("None");
}

std::string quoted(const std::string& s) { return utils::debug_quoted(s); }

template <class T, class Show>
std::string debug_list(const std::vector<T>& items, Show show) {
  std::string out = "[";
  // Ports 80 and 443 give [80, 443].
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + show(items[i]);
  return out + "]";
}

// Only ever adds: the old ports keep their order and none is closed. Each push is seen by the next
// search, so [80] with [443, 443, 80] wanted ends as [80, 443].
void append_new_ports(std::vector<std::uint16_t>& have, const std::vector<std::uint16_t>& wanted) {
  for (auto p : wanted)
    if (std::find(have.begin(), have.end(), p) == have.end()) have.push_back(p);
}

// The fields both records share; the TTL differs and is applied by the callers.
template <class Record>
void apply_common(Record& r, const UpdateSandboxRequest& req) {
  if (req.name) {
    r.name = *req.name;
    // A new name alone also changes the slug; when the request carries its own slug, that one
    // wins.
    if (!req.slug) r.slug = models::slugify(*req.name);
  }
  if (req.slug) r.slug = *req.slug;
  if (req.start_command) r.start_command = *req.start_command;
  if (req.working_directory) r.working_directory = *req.working_directory;
  if (req.open_ports) append_new_ports(r.open_ports, *req.open_ports);
  // Unlike the ports, the environment and the hooks are replaced whole, so a variable left out of
  // the new set is dropped.
  if (req.env_vars) r.env_vars = *req.env_vars;
  if (req.setup_hooks) r.setup_hooks = *req.setup_hooks;
}

void apply(models::SandboxMeta& meta, const UpdateSandboxRequest& req) {
  apply_common(meta, req);
  if (req.ttl_seconds) {
    meta.ttl = models::Ttl(*req.ttl_seconds);
    // From creation, not from now: a TTL shorter than the sandbox's age is due at once.
    meta.expires_at = models::compute_expires_at(meta.created_instant, meta.ttl);
  }
}

void apply(models::PersistedSandbox& stored, const UpdateSandboxRequest& req) {
  apply_common(stored, req);
  if (req.ttl_seconds) stored.ttl_seconds = *req.ttl_seconds;
}

// Slugs name sandboxes in other sandboxes' hosts files: only slug form, and only one holder.
boost::asio::awaitable<Result<void>> check_slug(SandboxManager& manager, const std::string& id,
                                                const std::string& slug) {
  // A slug is in slug form when slugifying it changes nothing, so a bad one is refused here rather
  // than quietly rewritten.
  if (slug != models::slugify(slug))
    co_return std::unexpected(AppError::invalid_slug(fmt::format(
        "{} (use lower-case letters, digits, '_' and single '-' between them)", utils::debug_quoted(slug))));
  auto& s = manager.state();
  bool taken = false;
  {
    auto guard = co_await s.sandboxes.lock.read();
    // The sandbox's own record is passed over, so sending its current slug again succeeds.
    for (const auto& [other, meta] : s.sandboxes.map)
      if (other != id && meta.slug == slug) taken = true;
  }
  if (!taken) {
    // Asked only when memory shows no holder, and after the read lock is released. The tests run
    // in order: the lookup succeeded, a holder was found, the holder is another sandbox.
    auto on_disk = s.persistence.find_sandbox_by_slug(slug);
    taken = on_disk && *on_disk && **on_disk != id;
  }
  if (taken)
    co_return std::unexpected(
        AppError::invalid_slug(fmt::format("{} is already used by another sandbox", utils::debug_quoted(slug))));
  co_return Result<void>{};
}

}  // namespace

std::string describe_update(const std::string& id, const UpdateSandboxRequest& r) {
  auto port = [](std::uint16_t p) { return std::to_string(p); };
  auto command = [](const std::string& c) { return quoted(driver::loggable_start_command(c)); };
  auto env_names = [](const models::EnvMap& env) {
    std::vector<std::string> names;
    for (const auto& [name, value] : env) names.push_back(name);
    return debug_list(names, quoted);
  };
  return fmt::format(
      "Updating sandbox {}: name={}, slug={}, ttl_seconds={}, start_command={}, working_directory={}, open_ports={}, "
      "env_vars={}, setup_hooks={}",
      id, debug_opt(r.name, quoted), debug_opt(r.slug, quoted),
      debug_opt(r.ttl_seconds, [](std::uint64_t v) { return std::to_string(v); }), debug_opt(r.start_command, command),
      debug_opt(r.working_directory, quoted),
      debug_opt(r.open_ports, [&](const auto& ports) { return debug_list(ports, port); }),
      debug_opt(r.env_vars, env_names),
      debug_opt(r.setup_hooks, [](const auto& hooks) { return debug_list(hooks, quoted); }));
}

boost::asio::awaitable<Result<models::SandboxInfo>> update_sandbox(SandboxManager& manager, std::string id,
                                                                   UpdateSandboxRequest request) {
  spdlog::info("{}", describe_update(id, request));
  // Under the sandbox's lifecycle mutex: a delete running meanwhile would otherwise see its
  // folder written again by the save below.
  auto [locked_id, lifecycle] = co_await manager.resolve_and_lock(id);
  (void)locked_id;
  {
    // Looked up once the lock is held, since the sandbox may have gone while this call waited for
    // it.
    auto exists = co_await manager.get_sandbox_held(id, lifecycle);
    if (!exists) co_return std::unexpected(exists.error());
  }
  if (request.slug) {
    auto slug_ok = co_await check_slug(manager, id, *request.slug);
    if (!slug_ok) co_return std::unexpected(slug_ok.error());
  }

  auto& s = manager.state();
  // Only a missing file is rebuilt from memory; an unreadable one is reported, never overwritten
  // (memory lacks its share link, micro id and guest address).
  std::optional<models::PersistedSandbox> stored;
  // An id that fails the form check skips the file lookup and can only be found in memory.
  if (persistence::is_valid_sandbox_id(id)) {
    auto loaded = s.persistence.load_sandbox_metadata(id);
    if (loaded) {
      stored = std::move(*loaded);
    } else if (loaded.error().kind() != AppError::Kind::SandboxNotFoundInFilesystem) {
      co_return std::unexpected(std::move(loaded).error());
    }
  }
  if (!stored) {
    auto guard = co_await s.sandboxes.lock.read();
    auto it = s.sandboxes.map.find(id);
    if (it == s.sandboxes.map.end()) co_return std::unexpected(AppError::sandbox_not_found(id));
    stored = it->second.to_persisted(std::nullopt, std::nullopt);
  }

  // Must be worked out before `apply` overwrites the stored command; sending the same command
  // again gives no restart warning.
  const bool command_changed = request.start_command && stored->start_command != request.start_command;
  apply(*stored, request);
  // Memory changes only once the file holds the change: a failed save (a full disk) changes
  // nothing that a later read would show.
  if (auto saved = s.persistence.save_sandbox_metadata(*stored); !saved) {
    spdlog::error("Failed to save updated sandbox metadata: {}", saved.error().message());
    co_return std::unexpected(saved.error());
  }
  {
    auto guard = co_await s.sandboxes.lock.write();
    // A sandbox absent from memory is no error here: the saved file already holds the change.
    if (auto it = s.sandboxes.map.find(id); it != s.sandboxes.map.end()) apply(it->second, request);
  }
  if (command_changed)
    spdlog::warn("Start command updated for sandbox {}. Restart the sandbox for changes to take effect.", id);

  auto info = co_await manager.get_sandbox_held(id, lifecycle);
  if (!info) co_return std::unexpected(info.error());
  spdlog::info("Sandbox updated successfully: {}", id);
  co_return std::move(*info);
}

}  // namespace kel_ctrl::sandbox
