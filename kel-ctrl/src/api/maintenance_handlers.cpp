// Routes that change a sandbox as a whole (resize, checkpoint, restore, backup) and the
// manager-level routes over stored sandboxes (inactive listing, host reconcile).
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "api/body.hpp"
#include "api/handler_support.hpp"
#include "api/layers.hpp"
#include "api/sandbox_handlers.hpp"
#include "command_queue/execute.hpp"

namespace kel_ctrl::api {
namespace asio = boost::asio;
using models::SandboxInfo;

namespace {

// `count` of the inactive listing: unsigned decimal, one leading "+" allowed; else the default.
std::size_t page_size(const std::optional<std::string>& text) {
  // A count that does not parse is not refused: a missing value, "+", "-5", "++5" and "12a" all
  // end up here.
  constexpr std::size_t kDefault = 10;
  if (!text) return kDefault;
  std::string_view t = *text;
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return kDefault;
  std::size_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return kDefault;
    // Tested before the multiplication so that v * 10 + 9 still fits. With a 64-bit size_t the
    // largest v let through is 1844674407370955160, so 18446744073709551609 is the largest count
    // accepted and anything above it gives the default instead of wrapping around.
    if (v > (SIZE_MAX - 9) / 10) return kDefault;
    v = v * 10 + static_cast<std::size_t>(c - '0');
  }
  // Zero is a result like any other and is not replaced by the default: "0" gives 0, "+25" gives
  // 25.
  return v;
}

}  // namespace

namespace ops {

// Reads the record before touching the map, so that an unreadable record ends the resize with the
// live entry as it was. After that the new size goes into the map entry, then into the saved
// record, and the restart comes last.
asio::awaitable<Result<SandboxInfo>> resize_sandbox(sandbox::SandboxManager& manager, std::string id,
                                                    models::SizeClass size_class) {
  spdlog::info("Resizing sandbox {} to size class {}", id, size_class);
  CO_TRY(co_await manager.get_sandbox(id));
  const auto res = command_queue::size_class_resources(size_class);
  auto& s = manager.state();
  auto record = s.persistence.load_sandbox_metadata(id);
  // Only a missing file is rebuilt from memory; an unreadable one is reported, never overwritten
  // (memory lacks its share link, micro id and guest address), and nothing changes.
  if (!record && record.error().kind() != AppError::Kind::SandboxNotFoundInFilesystem)
    co_return std::unexpected(std::move(record).error());
  {
    // The block ends the write guard before the read guard further down is requested on the same
    // lock; holding on to it would leave this coroutine waiting for itself.
    auto g = co_await s.sandboxes.lock.write();
    // A sandbox without a map entry is no error here, as its record may have been loaded. Only
    // when both are missing does the branch below answer not found.
    if (auto it = s.sandboxes.map.find(id); it != s.sandboxes.map.end()) {
      it->second.cpus = res.cpus;
      it->second.memory = res.memory;
      it->second.cpu_quota = res.cpu_quota;
    }
  }
  if (!record) {
    // The entry is looked up again because the lock was released in between: another coroutine can
    // have removed it, and an iterator kept from the first block could dangle.
    auto g = co_await s.sandboxes.lock.read();
    auto it = s.sandboxes.map.find(id);
    if (it == s.sandboxes.map.end()) co_return std::unexpected(AppError::sandbox_not_found(id));
    record = it->second.to_persisted(std::nullopt, std::nullopt);
  }
  // A record loaded from disk still holds the old size. One just built from the map entry normally
  // has the new values already, and setting them again does no harm.
  record->cpus = res.cpus;
  record->memory = res.memory;
  record->cpu_quota = res.cpu_quota;
  // The restart builds from the record: a size that was not saved would be lost with it.
  if (auto saved = s.persistence.save_sandbox_metadata(*record); !saved) {
    spdlog::error("Failed to save resized sandbox metadata: {}", saved.error().message());
    co_return std::unexpected(std::move(saved).error());
  }
  // A 0 in this log line can mean that the size class leaves the value unset, not that the limit
  // is zero.
  spdlog::info("Restarting sandbox {} after resize (cpus={}, memory={})", id, res.cpus.value_or(0), res.memory.value_or(0));
  co_return co_await manager.restart_sandbox(id);
}

// Every path ends in an error; the checks decide which one the caller gets. An unknown sandbox and
// one that is not running are reported as such before the backend is named as not supporting
// checkpoints.
asio::awaitable<Result<SandboxInfo>> checkpoint_sandbox(sandbox::SandboxManager& manager, std::string id) {
  spdlog::info("Checkpointing sandbox: {}", id);
  CO_TRY_ASSIGN(info, co_await manager.get_sandbox(id));
  if (info.status != models::SandboxStatus::Running)
    co_return std::unexpected(AppError::invalid_request("Cannot checkpoint a sandbox that is not running"));
  auto record = co_await manager.record(id);
  // The record can be gone although get_sandbox has just succeeded, since the coroutine may be
  // suspended between the two calls.
  if (!record) co_return std::unexpected(AppError::sandbox_not_found(id));
  co_return std::unexpected(AppError::invalid_request(
      fmt::format("Checkpointing is not supported for {} sandboxes", driver::debug_name(record->backend_type))));
}

asio::awaitable<Result<SandboxInfo>> restore_sandbox(sandbox::SandboxManager& manager, std::string id) {
  spdlog::info("Restoring sandbox from checkpoint: {}", id);
  CO_TRY_ASSIGN(info, co_await manager.get_sandbox(id));
  // An unset has_checkpoint counts as no checkpoint.
  if (!info.has_checkpoint.value_or(false))
    co_return std::unexpected(AppError::invalid_request("Sandbox has no checkpoint to restore from"));
  // A running sandbox has to stop first, and a failed stop ends the restore before the start. In
  // any other status the sandbox goes straight to start_sandbox, which receives nothing but the
  // id.
  if (info.status == models::SandboxStatus::Running) {
    CO_TRY(co_await manager.stop(id));
  }
  co_return co_await manager.start_sandbox(id);
}

asio::awaitable<Result<models::BackupSandboxResponse>> backup_sandbox_to_s3(sandbox::SandboxManager& manager,
                                                                            std::string id,
                                                                            std::string destination_key) {
  co_return co_await manager.backup_sandbox_to_s3(std::move(id), std::move(destination_key));
}

}  // namespace ops

asio::awaitable<HttpResponse> resize_sandbox(ApiState state, Request& req) {
  auto id = path_id(req);
  // path_id and read_json_body fail with a finished HttpResponse, which is returned as it is.
  // Errors from the ops functions are AppErrors and still need into_response.
  if (!id) co_return std::move(id).error();
  auto body = co_await read_json_body<models::ResizeSandboxRequest>(req);
  if (!body) co_return std::move(body).error();
  if (!state.manager) co_return no_manager_error().into_response();
  spdlog::info("Resizing sandbox {} to size class {}", *id, body->size_class);
  // Connections are closed before the resize begins, and a resize that then fails does not bring
  // them back. The result only decides whether the line is logged; false does not stop the
  // request.
  if (co_await teardown_connections(state, *id)) spdlog::info("Cleared stale shell session for sandbox {}", *id);
  // The id is passed as a copy because the error log below still needs it.
  auto resized = co_await ops::resize_sandbox(*state.manager, *id, body->size_class);
  if (!resized) {
    spdlog::error("Failed to resize sandbox {}: {}", *id, resized.error().message());
    co_return resized.error().into_response();
  }
  co_return record_response(200, *resized);
}

asio::awaitable<HttpResponse> checkpoint_sandbox(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  if (!state.manager) co_return no_manager_error().into_response();
  spdlog::info("Checkpointing sandbox: {}", *id);
  auto done = co_await ops::checkpoint_sandbox(*state.manager, *id);
  if (!done) co_return done.error().into_response();
  co_return record_response(200, *done);
}

asio::awaitable<HttpResponse> restore_sandbox(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  if (!state.manager) co_return no_manager_error().into_response();
  spdlog::info("Restoring sandbox from checkpoint: {}", *id);
  auto restored = co_await ops::restore_sandbox(*state.manager, *id);
  if (!restored) co_return restored.error().into_response();
  co_return record_response(200, *restored);
}

asio::awaitable<HttpResponse> backup_sandbox(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  auto body = co_await read_json_body<models::BackupSandboxRequest>(req);
  if (!body) co_return std::move(body).error();
  // The manager is checked after the input, so a malformed body gets its own error even on a
  // server that has no manager.
  if (!state.manager) co_return no_manager_error().into_response();
  spdlog::info("Backing up sandbox {} to S3 key {}", *id, body->s3_destination_key);
  auto backed_up = co_await ops::backup_sandbox_to_s3(*state.manager, *id, body->s3_destination_key);
  if (!backed_up) co_return backed_up.error().into_response();
  co_return record_response(200, *backed_up);
}

asio::awaitable<HttpResponse> list_inactive_sandboxes(ApiState state, Request& req) {
  auto pairs = query_pairs(req);
  if (!pairs) co_return std::move(pairs).error();
  std::optional<std::string> cursor, count, slug;
  // Unknown keys are skipped, but a known key given twice is refused even when the values agree:
  // count=5&count=5 is an error, while count=abc passes and page_size turns it into 10.
  for (auto& [key, value] : *pairs) {
    std::optional<std::string>* slot = key == "cursor" ? &cursor : key == "count" ? &count : key == "slug" ? &slug : nullptr;
    if (!slot) continue;
    // Tests whether the field was seen, not what it holds: a key given with an empty value counts
    // as seen.
    if (*slot) co_return query_refusal(fmt::format("duplicate field `{}`", key));
    *slot = std::move(value);
  }
  if (!state.manager) co_return no_manager_error().into_response();
  auto page = co_await state.manager->list_inactive_sandboxes(cursor, page_size(count), slug);
  if (!page) co_return page.error().into_response();
  // The ordered type writes the keys in the order they are set here. Both cursors are always
  // present, as null when there is none, and the first one repeats the cursor the caller sent.
  nlohmann::ordered_json out;
  out["cursor"] = cursor ? nlohmann::ordered_json(*cursor) : nullptr;
  out["next_cursor"] = page->next_cursor ? nlohmann::ordered_json(*page->next_cursor) : nullptr;
  out["sandboxes"] = codec::to_json(page->sandboxes);
  co_return ordered_json_response(200, out);
}

asio::awaitable<HttpResponse> reconcile_hosts(ApiState state, Request& req) {
  // Read by the strict reader like every other body: a body that does not fit is refused, not
  // taken for an empty list.
  auto body = co_await read_json_body<models::ReconcileSandboxHostsRequest>(req);
  if (!body) co_return std::move(body).error();
  // Without a manager this does nothing and still answers ok, unlike the other routes in this
  // file, which answer with no_manager_error. Nothing the call returns is looked at, so the ok
  // does not say what it changed.
  if (state.manager) co_await state.manager->reconcile_firecracker_sibling_hosts(std::move(body->sandbox_ids));
  co_return json_response(200, {{"status", "ok"}});
}

}  // namespace kel_ctrl::api
