/*
 * Handles the API's storage requests: archives, mounts, root file-system exports and VM images. A
 * handler typically parses the path id and JSON body, makes sure a manager is present, awaits the
 * manager or dispatcher, and turns an error into a response. Work that has to download an image
 * first is answered with 202 and continues in a detached task, which reports through the manager's
 * provision state and clears its entry after a hold time. prewarm_image and prewarm_image_status
 * meet in that state through a key both build with prewarm_key. Blocking file work of the archive
 * and snapshot handlers runs on a small thread pool of its own.
 */
#include "api/storage_handlers.hpp"

#include <cctype>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/thread_pool.hpp>

#include "api/body.hpp"
#include "api/handler_support.hpp"
#include "api/layers.hpp"
#include "api/server.hpp"
#include "command_queue/execute.hpp"
#include "models/requests.hpp"
#include "runtime/blocking.hpp"
#include "runtime/sleep.hpp"
#include "storage/archive.hpp"
#include "storage/export_upload.hpp"
#include "utils/base64.hpp"
#include "utils/data_dir.hpp"
#include "utils/part_file.hpp"
#include "utils/uuid.hpp"

namespace kel_ctrl::api {
namespace {

namespace asio = boost::asio;

// Completion handler of the detached prewarm task; the pointer is null after a normal end. Errors
// returned by the manager are dealt with inside the task, so only exceptions arrive here.
void log_prewarm_task_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    spdlog::error("Prewarm task failed: {}", ex.what());
  }
}

namespace fs = std::filesystem;

// Built on first use and shared by the handlers in this file. With two threads, a third file job
// waits until one of the others is done, while the coroutines' own executor stays free for other
// requests.
boost::asio::thread_pool& file_pool() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

// An exception_ptr can be inspected only by rethrowing it, hence the throw and catch for a log
// line. `what` names the task in that line.
void log_task_failure(std::string_view what, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    spdlog::error("{} failed: {}", what, ex.what());
  }
}

// Stores the archive under `target` (temporary file, synced, renamed), its folders first.
Result<void> store_local_archive(const fs::path& target, const std::string& bytes) {
  std::error_code ec;
  const fs::path parent = target.parent_path();
  // A bare file name has an empty parent, so there is no folder to create and ec stays clear.
  if (!parent.empty()) fs::create_directories(parent, ec);
  if (ec) {
    return std::unexpected(AppError::internal_error(
        fmt::format("Failed to create local archive directory {}: {}", parent.string(), ec.message())));
  }
  // Shared by the three steps below, so that a failed create, write or commit gives the same
  // message with the target's path.
  auto write_failed = [&](const std::error_code& e) {
    return std::unexpected(
        AppError::internal_error(fmt::format("Failed to write local archive {}: {}", target.string(), e.message())));
  };
  // A path that ends in a slash has an empty file name; the temporary file then gets a fixed stem.
  const std::string stem = target.filename().empty() ? std::string("archive") : target.filename().string();
  // The temporary file is created in the target's own folder because a rename cannot cross file
  // systems. For a bare file name that folder is the current directory.
  auto part = utils::PartFile::create(parent.empty() ? fs::path(".") : parent, stem, 0644);
  if (!part) return write_failed(part.error());
  if (auto e = part->write(bytes)) return write_failed(e);
  // Comes last, after the full write has succeeded: until then the target's name still refers to
  // the earlier archive, if there was one.
  if (auto done = part->commit(target); !done) return write_failed(done.error().error);
  return ok();
}

// The background part of a create from an archive that first fetches a VM image.
asio::awaitable<void> run_create_from_archive_task(std::shared_ptr<command_queue::CommandExecutor> executor,
                                                   sandbox::SandboxManager manager,
                                                   models::CreateFromArchiveRequest request,
                                                   command_queue::CommandContext context, std::string id,
                                                   std::string name, std::chrono::milliseconds ready_hold,
                                                   std::chrono::milliseconds failed_hold) {
  // The handler has already answered while this runs, so the request, context and manager are held
  // by value in the coroutine's frame, and the shared pointer keeps the executor alive across the
  // wait. The id that was sent to the client is passed in, so the sandbox is created under it.
  auto created = co_await command_queue::execute_create_from_archive_inner(*executor, std::move(request),
                                                                           std::move(context), id, id);
  if (created) {
    spdlog::info("Async create-from-archive succeeded: name={}, id={}", name, created->id);
    // Kept as a named variable on purpose; run_prewarm_task gives the reason.
    sandbox::RestartPhase ready{sandbox::RestartPhase::Kind::Ready, {}};
    co_await manager.set_provision_phase(id, std::move(ready));
    // Leaves the outcome readable for clients that poll. By default a success stays for 30 s and a
    // failure for 60 s.
    co_await runtime::sleep_for(ready_hold);
  } else {
    const std::string message = created.error().message();
    spdlog::error("Async create-from-archive failed: name={}, id={}, error={}", name, id, message);
    auto failed = sandbox::RestartPhase::failed(message);
    co_await manager.set_provision_phase(id, std::move(failed));
    co_await runtime::sleep_for(failed_hold);
  }
  // Both branches end here, after their hold; clearing earlier would take the result away before a
  // poller could see it.
  co_await manager.clear_provision_state(id);
}

// The wildcard capture, as the router decoded it.
std::string mount_path_param(const Request& req) {
  // A route without this capture gives an empty path instead of a null dereference.
  const std::string* p = req.param("mount_path");
  return p ? *p : std::string();
}

}  // namespace

Result<fs::path> local_archive_storage_root() { return storage::cloud_local_storage_root(); }

asio::awaitable<HttpResponse> write_local_archive(ApiState state, Request& req) {
  auto body = co_await read_json_body<models::WriteLocalArchiveRequest>(req);
  if (!body) co_return std::move(body).error();
  const std::string& key = body->storage_key;
  // Must come before the key is joined to the root below: joining with an absolute path such as
  // "/x/y" drops the left side and yields "/x/y" alone.
  if (key.empty() || !storage::validate_storage_key(key)) {
    co_return AppError::invalid_request(fmt::format("Invalid archive storage key: {}", key)).into_response();
  }
  auto bytes = utils::base64_decode(body->archive_bytes_base64);
  if (!bytes) {
    co_return AppError::invalid_request(fmt::format("archive_bytes_base64 is not valid base64: {}", bytes.error()))
        .into_response();
  }
  // The text is no longer needed: only the decoded archive stays in memory.
  std::string().swap(body->archive_bytes_base64);
  auto root = local_archive_storage_root();
  if (!root) co_return root.error().into_response();
  const fs::path target = *root / fs::path(key);
  // The lambda may capture by reference because target and bytes live in this coroutine's frame,
  // which stays suspended until the pool has finished the job.
  auto stored = co_await runtime::blocking(file_pool(), [&] { return store_local_archive(target, *bytes); });
  if (!stored) co_return stored.error().into_response();
  // The ordered type keeps storageKey ahead of path in the output; the plain json type would sort
  // the names.
  nlohmann::ordered_json out;
  out["storageKey"] = key;
  out["path"] = target.string();
  co_return ordered_json_response(200, out);
}

// Takes one of two routes. Without an image key the dispatcher creates the sandbox while the
// client waits, and the answer is 201 with the record; with one, the answer is 202 and a
// background task does the work.
asio::awaitable<HttpResponse> create_from_archive(ApiState state, Request& req) {
  auto body = co_await read_json_body<models::CreateFromArchiveRequest>(req);
  if (!body) co_return std::move(body).error();
  if (!state.manager || !state.dispatcher) co_return no_manager_error().into_response();
  // Copied because the body is moved away on both routes, while the name is still needed for logs
  // and the 202 answer.
  const std::string name = body->name;
  command_queue::CommandContext context{req.identity.account_id, req.identity.user_id};
  spdlog::info(
      "Creating sandbox from archive: name={}, image={}, s3_key={}, s3_image_key={}, sandbox_path={}, backend={}, "
      "via_queue={}",
      name, body->image, debug_option(body->s3_archive_key), debug_option(body->s3_image_key), body->sandbox_path,
      debug_option(body->backend_type), state.dispatcher->is_queue_mode());

  if (!body->s3_image_key) {
    // Saved for the error log, as the body is moved into the call on the next line.
    const auto backend = body->backend_type;
    auto created = co_await state.dispatcher->create_from_archive(std::move(context), std::move(*body));
    if (!created) {
      spdlog::error("Failed to create sandbox from archive: name={}, backend={}, error={}", name,
                    debug_option(backend), created.error().message());
      co_return created.error().into_response();
    }
    spdlog::info("Sandbox created from archive via API: {}", created->id);
    co_return record_response(201, *created);
  }

  // An image download can take minutes: answered at once, finished by a task of this daemon
  // (never the queue), its progress in the provision tracker.
  const std::string id = "sb-" + utils::new_uuid_v4().substr(0, 8);
  // Registered before the task starts and before the client learns the id, so that a status
  // request sent right after the answer can already find the entry. The result is not needed,
  // because the id was made just now.
  co_await state.manager->try_begin_provision(id);
  auto executor = co_await asio::this_coro::executor;
  // Only creates the coroutine; its body does not run until co_spawn below starts it. Its
  // arguments are copied or moved, since state and req belong to a handler that ends first.
  auto task = run_create_from_archive_task(state.dispatcher->executor(), *state.manager, std::move(*body),
                                           std::move(context), id, name, state.from_archive_ready_hold,
                                           state.from_archive_failed_hold);
  asio::co_spawn(executor, std::move(task), [](std::exception_ptr e) { log_task_failure("Create-from-archive task", e); });
  co_return json_response(202, {{"id", id}, {"name", name}, {"status", "provisioning"}, {"provisioning", "downloading_image"}});
}

// Answers 200 without a body once the manager has replaced the mount. The order of the checks
// decides which error a client sees: a malformed body is reported ahead of a missing manager, and
// that ahead of an id refused by checked_id.
asio::awaitable<HttpResponse> replace_mount(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  auto body = co_await read_json_body<models::ReplaceMountRequest>(req);
  if (!body) co_return std::move(body).error();
  if (!state.manager) co_return no_manager_error().into_response();
  spdlog::info("Replacing mount {} for sandbox {} from archive '{}'", body->sandbox_path, *id, body->s3_archive_key);
  if (auto checked = checked_id(*id); !checked) co_return checked.error().into_response();
  auto replaced = co_await state.manager->replace_mount_from_archive(*id, body->sandbox_path, body->s3_archive_key);
  if (!replaced) {
    spdlog::error("Replace mount failed for sandbox {}: {}", *id, replaced.error().message());
    co_return replaced.error().into_response();
  }
  co_return empty_response(200);
}

// Streams the sandbox's root file system to the given URL and answers only when both the export
// and the upload have ended. The two can fail separately, so the code below has to choose which
// failure to report.
asio::awaitable<HttpResponse> export_rootfs_tar(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  auto body = co_await read_json_body<models::ExportRootfsTarRequest>(req);
  if (!body) co_return std::move(body).error();
  if (!state.manager) co_return no_manager_error().into_response();
  spdlog::info("Exporting rootfs tar.gz for sandbox {} to S3 PUT URL", *id);
  // Logs and builds the response in one step, for the refused URL as well as for an upload that
  // ended without an HTTP answer.
  auto upload_failed = [&](const std::string& why) {
    spdlog::error("S3 upload failed for sandbox {}: {}", *id, why);
    return AppError::internal_error(fmt::format("S3 upload failed: {}", why)).into_response();
  };
  // Refused before anything runs: nothing but an HTTP PUT may come of the URL.
  if (!storage::is_http_url(body->s3_upload_url)) co_return upload_failed("only http and https URLs are accepted");
  driver::RootfsExportOpts opts{std::move(body->excludes), body->no_quiesce, body->include_mounts, true};
  // Owns copies of the manager and the id, so it does not depend on this frame. It is mutable
  // because it moves the id and options out, which makes it good for a single call.
  auto write_export = [manager = *state.manager, id = *id, opts = std::move(opts)](proc::AsyncWriter& out) mutable {
    return manager.export_rootfs_tar(std::move(id), std::move(opts), out);
  };
  auto outcome = co_await storage::export_with_upload(std::move(write_export), std::move(body->s3_upload_url),
                                                      state.export_upload);
  // An export that failed only because the upload had already ended reports the upload.
  const bool upload_failed_first =
      outcome.export_stopped_by_upload && (!outcome.uploaded || !outcome.uploaded->success());
  // Suppose the storage answers 403 early and the export then breaks off: the flag is true and the
  // 403 is reported further down, not the broken stream. If the export failed by itself, its own
  // error is returned here, even when the upload succeeded.
  if (!outcome.exported && !upload_failed_first) {
    spdlog::error("export_rootfs_tar failed for sandbox {}: {}", *id, outcome.exported.error().message());
    co_return outcome.exported.error().into_response();
  }
  // An error here means there is no HTTP answer to look at, so it has to be handled before the
  // status is read.
  if (!outcome.uploaded) co_return upload_failed(outcome.uploaded.error().message);
  if (!outcome.uploaded->success()) {
    const unsigned code = outcome.uploaded->status;
    // A code with a known phrase reads like "403 Forbidden"; one without a phrase is shown as the
    // bare number, with no trailing space.
    const auto reason = reason_phrase(code);
    const std::string status = reason.empty() ? std::to_string(code) : fmt::format("{} {}", code, reason);
    // A view into the response body, trimmed at both ends without copying. The casts below are
    // needed because isspace is undefined for negative char values.
    std::string_view text = outcome.uploaded->body;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    spdlog::error("S3 upload returned {} for sandbox {}: {}", status, *id, text);
    co_return AppError::internal_error(fmt::format("S3 upload returned {}: {}", status, text)).into_response();
  }
  co_return empty_response(200);
}

// The checks decide which refusal the client gets: a bad image name comes first, then a bad id, a
// sandbox whose record cannot be loaded, and a name already taken. A request that passes them all
// is told that its back end is not supported.
asio::awaitable<HttpResponse> snapshot_sandbox_to_image(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  auto body = co_await read_json_body<models::SnapshotToImageRequest>(req);
  if (!body) co_return std::move(body).error();
  if (!state.manager) co_return no_manager_error().into_response();
  spdlog::info("snapshot sandbox to image sandbox_id={} name={}", *id, body->name);
  auto name = storage::validate_snapshot_image_name(body->name);
  if (!name) co_return name.error().into_response();
  // Done before the id is used to look up stored metadata on the next line.
  if (auto usable = checked_id(*id); !usable) co_return usable.error().into_response();
  auto record = state.manager->state().persistence.load_sandbox_metadata(*id);
  if (!record) co_return record.error().into_response();
  auto dir = utils::get_firecracker_images_dir();
  if (!dir) co_return dir.error().into_response();
  // Yields an error when the folder cannot be created, otherwise whether the image exists. The
  // return type is spelled out because the two return statements have different types. The
  // references stay valid while this coroutine is suspended.
  auto checked = co_await runtime::blocking(file_pool(), [&]() -> Result<bool> {
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return std::unexpected(AppError::internal_error(fmt::format("create image dir {}: {}", dir->string(), ec.message())));
    // The name "base" is looked up as base.ext4. The overload with an error code is used so that a
    // failing lookup does not throw.
    return fs::exists(*dir / fmt::format("{}.ext4", *name), ec);
  });
  if (!checked) co_return checked.error().into_response();
  if (*checked) {
    const fs::path target = *dir / fmt::format("{}.ext4", *name);
    co_return AppError::invalid_request(fmt::format("An image named '{}' already exists at {}. Pick a different name.",
                                                    *name, target.string()))
        .into_response();
  }
  co_return AppError::invalid_request(
      fmt::format("Snapshotting to a reusable image is not supported for {} sandboxes. Supported: firecracker, kvm.",
                  driver::debug_name(record->backend_type)))
      .into_response();
}

asio::awaitable<HttpResponse> upgrade_host_tovvm(ApiState state, Request& req) {
  // The values are not used: the body (up to 768 MiB) is held once, as its text.
  using Upgrade = models::HostTovvmUpgradeRequest;
  // The body is still read and its shape checked, so a malformed request gets its own error ahead
  // of the platform refusal.
  auto body = co_await read_json_body<Upgrade>(req, BodyDecoder<Upgrade>(&codec::read_json_shape<Upgrade>));
  if (!body) co_return std::move(body).error();
  co_return AppError::invalid_request("host tovvm upgrade is supported only on Linux hosts").into_response();
}

// Image "ubuntu" gives "prewarm:ubuntu:" without a format and "prewarm:ubuntu:qcow2" with one; a
// missing and an empty format share a key. The prefix keeps these entries apart from the "sb-" ids
// in the same tracker. Request and status lookup both depend on this exact form.
std::string prewarm_key(const std::string& image, const std::optional<std::string>& format) {
  return fmt::format("prewarm:{}:{}", image, format.value_or(""));
}

asio::awaitable<HttpResponse> list_mounts(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  if (!state.manager) co_return no_manager_error().into_response();
  auto mounts = co_await state.manager->list_mounts(*id);
  if (!mounts) co_return mounts.error().into_response();
  // Starts as an array, so a sandbox without mounts gives [] and not null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& m : *mounts)
    list.push_back({{"host_path", m.host_path}, {"sandbox_path", m.sandbox_path}, {"read_only", m.read_only}});
  co_return ordered_json_response(200, list);
}

asio::awaitable<HttpResponse> add_mount(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  auto body = co_await read_json_body<models::MountRequest>(req);
  if (!body) co_return std::move(body).error();
  if (!state.manager) co_return no_manager_error().into_response();
  spdlog::info("Adding mount to sandbox {}: {} -> {}", *id, body->host_path, body->sandbox_path);
  // Filled by position: host path, sandbox path, read-only flag. The first two are both strings,
  // so swapping them would still compile.
  models::MountConfig mount{body->host_path, body->sandbox_path, body->read_only};
  auto added = co_await state.manager->add_mount(*id, std::move(mount));
  if (!added) {
    spdlog::error("Add mount failed for sandbox {}: {}", *id, added.error().message());
    co_return added.error().into_response();
  }
  co_return empty_response(201);
}

asio::awaitable<HttpResponse> remove_mount(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  if (!state.manager) co_return no_manager_error().into_response();
  // The path comes from the URL, as this request has no body to parse. It is copied into a local,
  // which serves both the log line and the manager's call.
  const std::string mount_path = mount_path_param(req);
  spdlog::info("Removing mount from sandbox {}: {}", *id, mount_path);
  auto removed = co_await state.manager->remove_mount(*id, mount_path);
  if (!removed) co_return removed.error().into_response();
  co_return empty_response(204);
}

// Runs detached after prewarm_image has answered, so its parameters are owned values and its
// outcome reaches clients only through the provision entry under `key`.
asio::awaitable<void> run_prewarm_task(sandbox::SandboxManager manager, std::string key, std::string s3_key,
                                       std::string image, std::optional<std::string> format,
                                       driver::BackendType backend, std::chrono::milliseconds ready_hold,
                                       std::chrono::milliseconds failed_hold) {
  // The image is passed without a move because the log lines below still use it; s3_key and format
  // are not needed again.
  auto done = co_await manager.prewarm_image(std::move(s3_key), image, std::move(format), backend);
  // Named phases: g++ 12 mishandles class-type temporaries handed to coroutines.
  if (done) {
    spdlog::info("Prewarm complete: image={} -> {}", image, *done);
    sandbox::RestartPhase ready{sandbox::RestartPhase::Kind::Ready, {}};
    co_await manager.set_provision_phase(key, std::move(ready));
    // Keeps "ready" visible to prewarm_image_status for the hold time before the entry is cleared.
    co_await runtime::sleep_for(ready_hold);
  } else {
    const std::string message = done.error().message();
    spdlog::error("Prewarm failed: image={}, error={}", image, message);
    auto failed = sandbox::RestartPhase::failed(message);
    co_await manager.set_provision_phase(key, std::move(failed));
    co_await runtime::sleep_for(failed_hold);
  }
  // With the entry gone, prewarm_image_status falls back to "unknown" for this image and format.
  co_await manager.clear_provision_state(key);
}

// Starts at most one task per call and answers 202 without waiting for the download; the outcome
// is learned by polling prewarm_image_status with the same image and format.
asio::awaitable<HttpResponse> prewarm_image(ApiState state, Request& req) {
  auto body = co_await read_json_body<models::PrewarmImageRequest>(req);
  if (!body) co_return std::move(body).error();
  if (!state.manager) co_return no_manager_error().into_response();
  // A request that names no back end is treated as one for AppleVf.
  const auto backend = body->backend_type.value_or(driver::BackendType::AppleVf);
  const std::string key = prewarm_key(body->image, body->s3_image_format);
  spdlog::info("Prewarm requested: image={}, backend={}, s3_image_key={}", body->image, driver::debug_name(backend),
               body->s3_image_key);
  // Only a caller that gets true starts a task. When the tracker refuses the key, the client
  // receives the same 202 and no second download is launched from here.
  if (co_await state.manager->try_begin_provision(key)) {
    auto executor = co_await asio::this_coro::executor;
    // The task outlives this handler, so it gets its own manager handle and its own strings. The
    // body itself is left intact, since the answer below still reads the image name.
    sandbox::SandboxManager manager = *state.manager;
    std::string s3_key = body->s3_image_key, image = body->image;
    std::optional<std::string> format = body->s3_image_format;
    auto task = run_prewarm_task(std::move(manager), key, std::move(s3_key), std::move(image), std::move(format),
                                 backend, state.prewarm_ready_hold, state.prewarm_failed_hold);
    asio::co_spawn(executor, std::move(task), log_prewarm_task_failure);
  }
  // The status here is "downloading", whereas prewarm_image_status says "downloading_image" for a
  // running download; clients see both spellings.
  co_return json_response(202, {{"image", body->image}, {"status", "downloading"}});
}

// Reads the query by hand so that a repeated or missing field is refused with a message naming it.
// These checks come before the manager is looked at, so a bad query is reported even when no
// manager is present.
asio::awaitable<HttpResponse> prewarm_image_status(ApiState state, Request& req) {
  auto pairs = query_pairs(req);
  if (!pairs) co_return std::move(pairs).error();
  std::optional<std::string> image, format;
  for (const auto& [k, v] : *pairs) {
    // Points at the variable that belongs to the field name, or at nothing for other names, which
    // are then skipped. For image=a&format=b both variables are filled; in image=a&image=b the
    // second finds its slot taken and is refused.
    std::optional<std::string>* slot = k == "image" ? &image : k == "format" ? &format : nullptr;
    if (!slot) continue;
    if (*slot) co_return query_refusal(fmt::format("duplicate field `{}`", k));
    *slot = v;
  }
  // Only a missing field is refused here; format may be left out, and the key then ends in a
  // colon, just as it does for a prewarm request without one.
  if (!image) co_return query_refusal("missing field `image`");
  if (!state.manager) co_return no_manager_error().into_response();
  auto entry = co_await state.manager->get_provision_state(prewarm_key(*image, format));
  // The default answer, sent with status 200 when the tracker has no entry, be it because no
  // prewarm was requested or because its entry has been cleared.
  nlohmann::json answer{{"image", *image}, {"status", "unknown"}};
  if (entry) {
    using Kind = sandbox::RestartPhase::Kind;
    // Maps the tracker's phases to the words clients see. A phase without a case here would leave
    // "unknown" in place, so a new phase needs a case of its own. The error text is added for
    // failures only.
    switch (entry->phase.kind) {
      case Kind::Starting: answer["status"] = "downloading_image"; break;
      case Kind::WarmingUp: answer["status"] = "booting"; break;
      case Kind::Ready: answer["status"] = "ready"; break;
      case Kind::Failed:
        answer["status"] = "failed";
        answer["error"] = entry->phase.message;
        break;
    }
  }
  co_return json_response(200, answer);
}

}  // namespace kel_ctrl::api
