/*
 * Keeps the daemon's back-end id in daemon.json so that it survives restarts. load_or_init_state
 * finds the path, creating the data folder on the way, and then takes the override, the stored id
 * or a newly drawn one, in that order. An override or a new id is written durably before it is
 * returned, so the caller does not get an id whose saving failed.
 */
#include "daemon/state.hpp"

#include <sys/random.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "persistence/durable_file.hpp"
#include "utils/text.hpp"
#include "utils/read_file.hpp"

namespace tovvmd {
namespace {

using kel_ctrl::general::fail;
using kel_ctrl::utils::quote_path;

std::unexpected<Error> os_failure(std::string context, std::error_code ec) {
  return std::unexpected(Error(ec.message()).context(std::move(context)));
}

std::error_code write_state(const std::filesystem::path& path, const std::string& id) {
  namespace persistence = kel_ctrl::persistence;
  // The umask narrows 0666, so with the common 022 the file ends up as 0644.
  auto written = persistence::write_file_durably(path, render_state(DaemonState{id}), 0666, persistence::ModeRule::Umask);
  return written ? std::error_code{} : written.error();
}

}  // namespace

std::string render_state(const DaemonState& state) {
  nlohmann::ordered_json j;
  j["backend_id"] = state.backend_id;
  return j.dump(2);
}

Result<DaemonState> parse_state(std::string_view text) {
  // A repeated key is refused here, so two `backend_id` entries cannot leave it unclear which one
  // counts.
  auto parsed = kel_ctrl::utils::parse_json_unique_keys(text);
  if (!parsed) return fail(parsed.error());
  const auto& j = *parsed;
  const nlohmann::json* value = nullptr;
  if (j.is_object()) {
    auto it = j.find("backend_id");
    if (it == j.end()) return fail("missing field `backend_id`");
    value = &*it;
  } else if (j.is_array()) {
    // The array form holds the fields by position; with one field, exactly one element fits.
    if (j.size() != 1) return fail(fmt::format("invalid length {}, expected struct DaemonState with 1 element", j.size()));
    value = &j[0];
  } else {
    return fail("invalid type, expected struct DaemonState");
  }
  if (!value->is_string()) return fail("invalid type for `backend_id`, expected a string");
  return DaemonState{value->get<std::string>()};
}

std::string new_backend_id() {
  static constexpr char kAlphabet[] = "_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal; the loop asks
    // for the rest and counts what has really arrived.
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string id = "td-";
  // 256 is a multiple of 64, so the mask favours no letter. A byte of 200 gives 200 & 63 = 8, the
  // letter '6'. Sixteen letters carry 96 random bits.
  for (unsigned char b : bytes) id += kAlphabet[b & 63];
  return id;
}

Result<std::filesystem::path> daemon_state_path(const kel_ctrl::utils::DataDirSource& data_dir) {
  auto dir = data_dir();
  if (!dir) return fail("can't resolve ~/.tovu: " + dir.error().message());
  // The folder is made before the path is handed out, because the first write needs its parent to
  // exist.
  if (auto ec = kel_ctrl::persistence::create_private_directories(*dir))
    return os_failure("create " + quote_path(dir->string()), ec);
  return *dir / "daemon.json";
}

Result<std::string> load_or_init_state(const kel_ctrl::utils::DataDirSource& data_dir,
                                       const std::optional<std::string>& override_id) {
  auto path_r = daemon_state_path(data_dir);
  if (!path_r) return std::unexpected(path_r.error());
  const auto& path = *path_r;
  const auto shown = quote_path(path.string());

  // The override replaces a stored id without reading it, so a damaged file does not block this
  // path.
  if (override_id) {
    if (auto ec = write_state(path, *override_id)) return fail(ec.message());
    return *override_id;
  }

  std::error_code ec;
  // Metadata that cannot be read counts as absence.
  if (auto st = std::filesystem::status(path, ec); !ec && st.type() != std::filesystem::file_type::not_found) {
    auto text = kel_ctrl::utils::read_file_bytes(path);
    if (!text) return os_failure("read " + shown, text.error());
    auto state = parse_state(*text);
    // A file that does not parse is an error, not a reason to draw a new id: that would silently
    // change who this daemon is.
    if (!state) return std::unexpected(std::move(state).error().context("parse " + shown));
    return state->backend_id;
  }

  auto id = new_backend_id();
  if (auto wec = write_state(path, id)) return os_failure("write " + shown, wec);
  spdlog::info("tovvmd: provisioned new daemon id path={} backend_id={}", path.string(), id);
  return id;
}

}  // namespace tovvmd
