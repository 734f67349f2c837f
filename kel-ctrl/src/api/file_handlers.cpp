/*
 * Turns HTTP requests about a sandbox's files, logs and macOS setup into calls on the sandbox
 * manager, and the results into responses. A handler first takes the id and its other inputs from
 * the request, makes sure a manager exists, and only then awaits it; the first failure ends the
 * coroutine with its own response. Download and delete share one step that gathers their inputs,
 * and the two macOS routes share one that looks up the sandbox and refuses other guests. Nothing
 * is kept here between requests: what lasts sits behind the manager in ApiState.
 */
#include "api/file_handlers.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "api/body.hpp"
#include "api/handler_support.hpp"
#include "api/layers.hpp"
#include "api/multipart.hpp"
#include "http/file_body.hpp"
#include "codec/writer.hpp"
#include "runtime/blocking.hpp"
#include "utils/text.hpp"
#include "utils/ssh_identity.hpp"

namespace kel_ctrl::api {
namespace {

namespace asio = boost::asio;

// A name given twice keeps its last value.
std::optional<std::string> last_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                                      std::string_view name) {
  // Runs through all pairs without stopping, so "limit=5&limit=9" gives "9". An absent name gives
  // nullopt, while "limit=" gives an empty string; callers rely on that difference.
  std::optional<std::string> out;
  for (const auto& [k, v] : pairs)
    if (k == name) out = v;
  return out;
}

AppError missing_mount_path() { return AppError::invalid_request("mount_path query parameter is required"); }

// A route without this capture yields an empty path, which is passed on to the manager and not
// refused here.
std::string file_path_param(const Request& req) {
  const std::string* p = req.param("file_path");
  return p ? *p : std::string();
}

// Digits with at most one leading "+", fitting 64 bits; anything else is absent.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  // std::from_chars takes no leading "+", so one is removed by hand. "+5" reads as 5, but "++5"
  // still starts with a plus afterwards and is rejected.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first non-digit and calls that success, so the end must be checked
  // too: "12a" would otherwise read as 12. A number over 64 bits sets ec.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Case does not matter. Unknown text gives the same nullopt as a missing parameter, so get_logs
// then applies no source filter and does not refuse the request.
std::optional<models::LogSource> parse_source(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto lower = utils::lower_ascii(*text);
  if (lower == "stdout") return models::LogSource::Stdout;
  if (lower == "stderr") return models::LogSource::Stderr;
  return std::nullopt;
}

// Works as parse_source does: "WARNING" matches, while "warn" is unknown and leaves all levels in.
std::optional<models::LogLevel> parse_level(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto lower = utils::lower_ascii(*text);
  if (lower == "debug") return models::LogLevel::Debug;
  if (lower == "info") return models::LogLevel::Info;
  if (lower == "warning") return models::LogLevel::Warning;
  if (lower == "error") return models::LogLevel::Error;
  return std::nullopt;
}

// Content type by the path's ending, compared exactly.
std::string_view download_content_type(std::string_view path) {
  if (path.size() >= 3) {
    if (path.ends_with(".py")) return "text/x-python";
    if (path.ends_with(".js")) return "application/javascript";
    if (path.ends_with(".json")) return "application/json";
    if (path.ends_with(".txt")) return "text/plain";
  }
  return "application/octet-stream";
}

// Both the backend and the image prefix must fit. A sandbox with no backend_type fails the
// comparison, because an empty optional never equals a value.
bool is_macos_guest(const models::SandboxInfo& info) {
  return info.backend_type == driver::BackendType::AppleVirt && info.image.size() >= 6 &&
         info.image.starts_with("macos-");
}

// Keeps the form failures alike: the prefix tells which step failed, the ending is the same for
// all.
AppError upload_error(std::string_view what) {
  return AppError::file_upload_error(fmt::format("{}: {}", what, multipart::kParseError));
}

}  // namespace

asio::awaitable<HttpResponse> list_files(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  auto pairs = query_pairs(req);
  if (!pairs) co_return std::move(pairs).error();
  if (!state.manager) co_return no_manager_error().into_response();
  auto mount_path = last_value(*pairs, "mount_path");
  if (!mount_path) co_return missing_mount_path().into_response();
  auto sub = last_value(*pairs, "path");
  // "path=" is treated like no path at all, so the manager gets nullopt and not an empty string.
  if (sub && sub->empty()) sub.reset();
  auto listed = co_await state.manager->list_files(*id, *mount_path, std::move(sub));
  if (!listed) co_return listed.error().into_response();
  co_return record_response(200, *listed);
}

// Reads the whole form into memory, collects the three fields, and checks that they are there only
// after the last part, so the parts may come in any order. The bytes are passed to the manager
// beside the request record, not inside it.
asio::awaitable<HttpResponse> upload_file_multipart(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  const std::string* type = req.header("content-type");
  auto boundary = type ? multipart::boundary_of(*type) : std::nullopt;
  // A missing content-type header ends here as well, before any of the body is read.
  if (!boundary) co_return body_refusal(400, "Invalid `boundary` for `multipart/form-data` request");
  spdlog::info("Uploading file to sandbox {}", *id);
  auto body = co_await req.read_body();
  // The body limit counts toward the parse: a body over it is a malformed form.
  if (!body) co_return upload_error("Failed to read multipart field").into_response();

  std::optional<std::string> mount_path, file_path, content;
  // The reader works on `body` and `boundary`, so both must stay alive and unchanged until the
  // loop is done.
  multipart::Reader reader(*body, *boundary);
  while (true) {
    auto part = reader.next_part();
    if (!part) co_return upload_error("Failed to read multipart field").into_response();
    // Two layers: a failed expected is a broken form, an empty optional inside a good one is the
    // normal end.
    if (!*part) break;
    const auto& name = (*part)->name;
    // Parts without a name are skipped, and so are parts with a name not handled below; neither
    // makes the upload fail.
    if (!name) continue;
    if (*name == "file" || *name == "content") {
      auto bytes = reader.content();
      if (!bytes) co_return upload_error("Failed to read file content").into_response();
      // "file" and "content" are two names for one field. If a form carries both, or one of them
      // twice, the later part replaces the earlier one.
      content = std::string(*bytes);
    } else if (*name == "file_path" || *name == "mount_path") {
      auto bytes = reader.content();
      if (!bytes) {
        co_return upload_error(*name == "file_path" ? "Failed to read file_path" : "Failed to read mount_path")
            .into_response();
      }
      // Unlike the file bytes, which are kept as they came, the two paths are text and are decoded
      // by the part's charset.
      auto text = multipart::decode_text(*bytes, (*part)->charset);
      (*name == "file_path" ? file_path : mount_path) = std::move(text);
    }
  }
  // These checks ask whether a field was sent, not whether it holds anything: an empty file passes
  // as empty content.
  if (!mount_path) co_return AppError::invalid_request("mount_path is required").into_response();
  if (!file_path) co_return AppError::invalid_request("file_path is required").into_response();
  if (!content) co_return AppError::invalid_request("file content is required").into_response();
  if (!state.manager) co_return no_manager_error().into_response();
  models::FileUploadRequest request{*mount_path, *file_path, std::nullopt};
  auto uploaded = co_await state.manager->upload_file(*id, std::move(request), std::move(*content));
  if (!uploaded) co_return uploaded.error().into_response();
  co_return empty_response(201);
}

namespace {

// The id, the file path of the route's rest and the "mount_path" query of a file route.
struct MountFileTarget {
  std::string id, file_path, mount_path;
};
// On success the manager is known to exist, so download_file and delete_file use it without a
// check of their own. The order of the steps decides which refusal a request with several faults
// gets: id, query, manager, then mount_path.
std::expected<MountFileTarget, HttpResponse> mount_file_target(const ApiState& state, const Request& req) {
  auto id = path_id(req);
  if (!id) return std::unexpected(std::move(id).error());
  std::string file_path = file_path_param(req);
  auto pairs = query_pairs(req);
  if (!pairs) return std::unexpected(std::move(pairs).error());
  if (!state.manager) return std::unexpected(no_manager_error().into_response());
  auto mount_path = last_value(*pairs, "mount_path");
  if (!mount_path) return std::unexpected(missing_mount_path().into_response());
  return MountFileTarget{std::move(*id), std::move(file_path), std::move(*mount_path)};
}

}  // namespace

asio::awaitable<HttpResponse> download_file(ApiState state, Request& req) {
  auto target = mount_file_target(state, req);
  if (!target) co_return std::move(target).error();
  // These names refer into `target`, which lives in the coroutine frame and so outlasts the awaits
  // below. They follow the member order, file_path before mount_path, while the manager takes
  // mount_path first; both are strings, so the compiler would not notice a swap.
  const auto& [id, file_path, mount_path] = *target;
  spdlog::info("Downloading file from sandbox {}: {} in mount {}", id, file_path, mount_path);
  // Streamed from the opened file, its length as it was when opened; the record map's lock is
  // not held while the client reads.
  auto opened = co_await state.manager->open_file_for_download(id, mount_path, file_path);
  if (!opened) co_return opened.error().into_response();
  HttpResponse resp;
  resp.headers.emplace_back("content-type", std::string(download_content_type(file_path)));
  resp.headers.emplace_back("content-length", std::to_string(opened->size));
  // The descriptor moves into the stream, which the response carries in place of a body held in
  // memory.
  resp.stream = std::make_shared<http::FileBodyStream>(std::move(opened->fd));
  co_return resp;
}

asio::awaitable<HttpResponse> delete_file(ApiState state, Request& req) {
  auto target = mount_file_target(state, req);
  if (!target) co_return std::move(target).error();
  const auto& [id, file_path, mount_path] = *target;
  spdlog::info("Deleting file from sandbox {}: {} in mount {}", id, file_path, mount_path);
  auto deleted = co_await state.manager->delete_file(id, mount_path, file_path);
  if (!deleted) co_return deleted.error().into_response();
  co_return empty_response(204);
}

// Filters first, then reverses, then cuts out the page, so limit and offset count only matching
// entries, starting from the end of the log.
asio::awaitable<HttpResponse> get_logs(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  auto pairs = query_pairs(req);
  if (!pairs) co_return std::move(pairs).error();
  if (!state.manager) co_return no_manager_error().into_response();
  auto limit_text = last_value(*pairs, "limit");
  auto offset_text = last_value(*pairs, "offset");
  // Text that is no number falls back to the default instead of being refused: "limit=abc" gives
  // 100. "limit=0" is a valid number and gives an empty page.
  const std::uint64_t limit = (limit_text ? parse_u64(*limit_text) : std::nullopt).value_or(100);
  const std::uint64_t offset = (offset_text ? parse_u64(*offset_text) : std::nullopt).value_or(0);
  const auto source = parse_source(last_value(*pairs, "source"));
  const auto level = parse_level(last_value(*pairs, "level"));

  auto found = co_await state.manager->get_sandbox(*id);
  if (!found) co_return found.error().into_response();
  // The log is keyed by the sandbox's own id, also when the path named it by its slug.
  auto entries = co_await state.manager->get_logs(found->id);
  std::vector<models::LogEntry> kept;
  for (auto& e : entries) {
    if (source && e.source != *source) continue;
    if (level && e.level != level) continue;
    kept.push_back(std::move(e));
  }
  models::LogsResponse out;
  // Counted after the filters but before paging, so a client can tell how many matches there are
  // beyond this page.
  out.total = kept.size();
  out.limit = limit;
  out.offset = offset;
  std::reverse(kept.begin(), kept.end());
  // An offset at or past the end leaves the page empty but still reports the total. The test also
  // keeps the cast and the iterator below within range.
  if (offset < kept.size()) {
    auto first = kept.begin() + static_cast<std::ptrdiff_t>(offset);
    const std::uint64_t room = static_cast<std::uint64_t>(kept.end() - first);
    // Capped by what is left: with 250 entries, offset 240 and limit 100, room is 10 and the page
    // holds 10. Comparing against room also avoids adding offset and limit, which could overflow.
    auto last = first + static_cast<std::ptrdiff_t>(std::min(limit, room));
    out.logs.assign(std::make_move_iterator(first), std::make_move_iterator(last));
  }
  co_return record_response(200, out);
}

namespace {

// The sandbox of the path when it is a macOS guest; else the answer (`what`: "command" or
// "status" in the refusal).
asio::awaitable<std::expected<models::SandboxInfo, HttpResponse>> macos_guest(ApiState& state, Request& req,
                                                                           std::string_view what) {
  auto id = path_id(req);
  if (!id) co_return std::unexpected(std::move(id).error());
  if (!state.manager) co_return std::unexpected(no_manager_error().into_response());
  auto found = co_await state.manager->get_sandbox(*id);
  if (!found) co_return std::unexpected(found.error().into_response());
  // Tested after the lookup, since the backend and image are known only from the stored sandbox.
  // An unknown id therefore gets the manager's own error and not this one.
  if (!is_macos_guest(*found)) {
    co_return std::unexpected(
        AppError::invalid_request(
            fmt::format("sandbox {} is not a macOS guest; bootstrap {} not applicable", *id, what))
            .into_response());
  }
  co_return std::move(*found);
}

}  // namespace

asio::awaitable<HttpResponse> get_macos_bootstrap_command(ApiState state, Request& req) {
  auto found = co_await macos_guest(state, req, "command");
  if (!found) co_return std::move(found).error();
  // Run on the shared pool so that this work does not hold up the thread serving the coroutine.
  // The key is not part of the answer; the call makes sure a pair exists before the client is told
  // to run the script.
  auto key = co_await runtime::blocking(runtime::shared_pool(), [] { return ssh_identity::ensure_keypair(); });
  if (!key) co_return AppError::command_execution_failed(key.error()).into_response();
  nlohmann::json out = {{"command", fmt::format("sudo bash {}", "/Volumes/tovvm-bootstrap/setup.sh")}};
  co_return json_response(200, out);
}

asio::awaitable<HttpResponse> get_macos_status(ApiState state, Request& req) {
  auto found = co_await macos_guest(state, req, "status");
  if (!found) co_return std::move(found).error();
  // The sandbox's own id from here on: a slug names no stored record.
  const std::string sandbox_id = found->id;
  auto probe = co_await state.manager->apple_virt_probe_macos_bootstrap(sandbox_id);
  if (!probe) co_return probe.error().into_response();
  // Saved only when the probe found a user, so a probe without one does not overwrite an earlier
  // name.
  if (probe->guest_user) {
    auto saved = co_await state.manager->set_macos_guest_user(sandbox_id, probe->guest_user);
    // A failed save is logged and no more: the client asked for the status, and the probe has
    // already delivered it.
    if (!saved) {
      spdlog::warn("macos-status: failed to persist guest user for {}: {}", sandbox_id, saved.error().message());
    }
  }
  nlohmann::json out = {{"guest_user", probe->guest_user ? nlohmann::json(*probe->guest_user) : nlohmann::json()},
                        {"screensharing_open", probe->screensharing_open},
                        {"sshd_open", probe->sshd_open}};
  co_return json_response(200, out);
}

}  // namespace kel_ctrl::api
