/*
 * Keeps a small JSON file on disk while a create runs, and cleans up after creates whose process
 * died before deleting it. CreateMarker writes the file in its constructor and deletes it in its
 * destructor, so a crash in between leaves it behind. sweep_interrupted_creates reads such files
 * back through parse_create_marker and checks the process each one names. The container and folder
 * are removed only when that process is gone and no sandbox.yaml exists for the id.
 */
#include "sandbox/interrupted_creates.hpp"

#include <system_error>

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "driver/apple_virt/owner_record.hpp"
#include "persistence/durable_file.hpp"
#include "persistence/persistence_manager.hpp"
#include "sandbox/manager.hpp"
#include "sandbox/reattach_handle.hpp"
#include "utils/read_file.hpp"

namespace kel_ctrl::sandbox {

namespace fs = std::filesystem;

fs::path creating_markers_dir(const fs::path& sandboxes_dir) { return sandboxes_dir / ".creating"; }

std::string create_marker_text(const CreateMarkerFields& fields) {
  nlohmann::ordered_json j{{"backend_type", driver::written_form(fields.backend_type)},
                           {"pid", fields.pid},
                           {"started_at", fields.started_at}};
  return j.dump() + "\n";
}

std::optional<CreateMarkerFields> parse_create_marker(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  // With exceptions turned off, malformed text parses to a discarded value, which is not an object
  // and so ends here too.
  if (!j.is_object()) return std::nullopt;
  auto kind = j.find("backend_type");
  auto pid = j.find("pid");
  auto started = j.find("started_at");
  // A pid of -1 is held as a signed number and 12.0 as a float, so both fail the unsigned test.
  if (kind == j.end() || !kind->is_string() || pid == j.end() || !pid->is_number_unsigned() ||
      started == j.end() || !started->is_number_unsigned())
    return std::nullopt;
  auto backend = driver::from_str(kind->get<std::string>());
  // The upper bound keeps the cast to pid_t below from wrapping: 2147483647 passes, 2147483648 is
  // refused.
  if (!backend || pid->get<std::uint64_t>() > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
  return CreateMarkerFields{.backend_type = *backend,
                            .pid = static_cast<pid_t>(pid->get<std::uint64_t>()),
                            .started_at = started->get<std::uint64_t>()};
}

CreateMarker::CreateMarker(const fs::path& sandboxes_dir, const std::string& sandbox_id, driver::BackendType kind) {
  // The id becomes a file name. For a refused one path_ stays empty, so the destructor has nothing
  // to delete.
  if (!persistence::is_valid_sandbox_id(sandbox_id)) return;
  auto dir = creating_markers_dir(sandboxes_dir);
  auto path = dir / sandbox_id;
  auto text = create_marker_text({.backend_type = kind, .pid = ::getpid(), .started_at = driver::apple_virt::now_secs()});
  std::error_code ec = persistence::create_private_directories(dir);
  if (!ec) {
    auto written = persistence::write_file_durably(path, text);
    if (!written) ec = written.error();
  }
  if (ec) {
    spdlog::warn("Could not mark the create of sandbox {} in progress ({}): a crash before its record is written "
                 "would leave its back-end sandbox behind",
                 sandbox_id, ec.message());
    return;
  }
  path_ = std::move(path);
}

CreateMarker::~CreateMarker() {
  if (!path_) return;
  std::error_code ec;
  fs::remove(*path_, ec);
  if (ec) spdlog::warn("Could not remove the create marker {}: {}", path_->string(), ec.message());
}

boost::asio::awaitable<SweepCounts> sweep_interrupted_creates(SandboxManager& manager) {
  SweepCounts counts;
  const fs::path sandboxes = manager.state().persistence.sandboxes_dir();
  const fs::path markers = creating_markers_dir(sandboxes);
  std::error_code ec;
  std::vector<fs::path> found;
  // Paths are gathered before the loop below deletes markers, so the directory does not change
  // under the iterator. A missing directory sets ec and gives an empty list.
  for (fs::directory_iterator it(markers, ec), end; !ec && it != end; it.increment(ec)) found.push_back(it->path());
  for (const auto& marker : found) {
    const std::string id = marker.filename().string();
    // A writer's temporary file (its name starts with a dot), or nothing of ours.
    if (!persistence::is_valid_sandbox_id(id) || id.starts_with('.')) continue;
    auto text = utils::read_file_bytes(marker);
    if (!text) continue;
    // A text that does not parse names no back end or process, so for it only the marker itself is
    // deleted.
    auto fields = parse_create_marker(*text);
    if (fields && is_recorded_owner(fields->pid, fields->started_at)) {
      ++counts.kept;
      continue;
    }
    std::error_code exists_ec;
    const bool recorded = fs::exists(sandboxes / id / "sandbox.yaml", exists_ec);
    // The dead creator's tool may itself still be running (a `docker run` outlives the daemon that
    // started it) and make the container after this pass: the marker stays, and every pass removes
    // again, until the window is over.
    const bool recent = fields && fields->started_at + kLateCreateWindow.count() > driver::apple_virt::now_secs();
    if (fields && !recorded && !exists_ec) {
      spdlog::warn("Sandbox {} ({}) was being created by a process that is gone; removing what it left",
                   id, driver::display_text(fields->backend_type));
      co_await manager.state().seams.containers->remove_container(fields->backend_type, id);
      std::error_code rm_ec;
      fs::remove_all(sandboxes / id, rm_ec);
      if (rm_ec) spdlog::warn("Could not remove the folder of unfinished sandbox {}: {}", id, rm_ec.message());
      ++counts.removed;
      // With started_at 1000 and a window of 180, passes up to 1179 keep the marker and remove
      // again; a pass at 1180 removes one last time and then deletes the marker.
      if (recent) continue;
    }
    std::error_code rm_ec;
    fs::remove(marker, rm_ec);
  }
  if (counts.removed) spdlog::info("Removed {} sandbox(es) left by interrupted creates", counts.removed);
  co_return counts;
}

}  // namespace kel_ctrl::sandbox
