/*
 * Keeps one directory per database under a root folder, holding a meta.json record beside the
 * database file, and converts records between JSON and SqliteMetadata. A single field table drives
 * both reading and writing, with timestamps passing through the RFC 3339 parser and formatter
 * here. Loading goes from file bytes through a UTF-8 check to the decoder; saving goes from the
 * record to JSON text and then to a durable write. The store methods take no locks, so keeping
 * deletes and saves of one database apart is up to the caller.
 */
#include "sqlite/sqlite_persistence.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "codec/record.hpp"
#include "models/unix_time.hpp"
#include "persistence/durable_file.hpp"
#include "utils/data_dir.hpp"
#include "utils/read_file.hpp"
#include "utils/unicode_text.hpp"
#include "utils/utc_text.hpp"

namespace kel_ctrl::sqlite {
namespace fs = std::filesystem;

namespace {

// Dereferences n unchecked, so it must not be null; read_required_time tests for that first. Text
// that is a string but no valid timestamp is reported at the node's own position.
codec::Decoded<UtcTime> read_time(const codec::Node* n, codec::Context& c) {
  auto text = codec::Codec<std::string>::read(*n, c);
  if (!text) return std::unexpected(std::move(text).error());
  auto t = parse_rfc3339(*text);
  if (!t) return std::unexpected(c.error(*n, "input contains invalid characters"));
  return *t;
}

nlohmann::ordered_json write_time(const UtcTime& t) { return format_utc(t); }

// Called with nullptr for an absent key: both timestamps are required.
template <const char* Key>
codec::Decoded<UtcTime> read_required_time(const codec::Node* n, codec::Context& c) {
  if (n) return read_time(n, c);
  return std::unexpected(codec::DecodeError{codec::DecodeError::Kind::Data, c.path(),
                                            fmt::format("missing field `{}`", Key), std::nullopt});
}
// Named arrays because a string literal cannot be a template argument, while an array with static
// storage can.
constexpr char kCreatedAt[] = "created_at";
constexpr char kUpdatedAt[] = "updated_at";

}  // namespace
}  // namespace kel_ctrl::sqlite

namespace kel_ctrl::codec {
// Declared ahead of its first use, as an explicit specialization must be; the bodies follow
// further down because they need meta_spec.
template <>
struct Codec<sqlite::SqliteMetadata> {
  static constexpr std::string_view expected = "struct SqliteMetadata";
  static Decoded<sqlite::SqliteMetadata> read(const Node& n, Context& c);
  static void write(nlohmann::ordered_json& out, const sqlite::SqliteMetadata& v);
};
}  // namespace kel_ctrl::codec

namespace kel_ctrl::sqlite {
namespace {

// The one description of the stored record, used for both directions so that they cannot drift
// apart. The function-local static is built on the first call and shared afterwards. Renaming a
// key here changes the format of meta.json files already on disk.
const auto& meta_spec() {
  using M = SqliteMetadata;
  using codec::field;
  static const auto s = codec::record<M>(
      "SqliteMetadata", field("id", &M::id), field("name", &M::name), field("account_id", &M::account_id),
      field("region", &M::region), field("size_class", &M::size_class),
      field("snapshot_s3_key", &M::snapshot_s3_key), field("wal_s3_prefix", &M::wal_s3_prefix),
      field("created_at", &M::created_at).read_with(read_required_time<kCreatedAt>).write_with(write_time),
      field("updated_at", &M::updated_at).read_with(read_required_time<kUpdatedAt>).write_with(write_time),
      field("engine", &M::engine).or_value(default_engine()));
  return s;
}

// ASCII digits only, and false for empty text. num relies on this check having passed.
bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// Callers pass two or four checked digits, so neither a parse failure nor an overflow can occur.
int num(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Follows symbolic links, so a link to a directory counts. A failed stat reads as false.
bool is_dir(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Does not follow links, so a dangling symbolic link still counts as present.
bool exists_lstat(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace
}  // namespace kel_ctrl::sqlite

kel_ctrl::codec::Decoded<kel_ctrl::sqlite::SqliteMetadata> kel_ctrl::codec::Codec<kel_ctrl::sqlite::SqliteMetadata>::read(
    const Node& n, Context& c) {
  return read_record(sqlite::meta_spec(), n, c);
}
void kel_ctrl::codec::Codec<kel_ctrl::sqlite::SqliteMetadata>::write(nlohmann::ordered_json& out,
                                                                      const sqlite::SqliteMetadata& v) {
  out = write_record(sqlite::meta_spec(), v);
}

namespace kel_ctrl::sqlite {

std::string format_utc(UtcTime t) { return utils::format_rfc3339_utc(t, "Z"); }

// Checks the fixed columns first, then the optional fraction, then the zone, and returns the
// instant in UTC. For example, 2024-03-01T01:30:00+02:00 gives an offset of 120 minutes and the
// result 2024-02-29T23:30:00Z.
std::optional<UtcTime> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      s[13] != ':' || s[16] != ':')
    return std::nullopt;
  // The minimum of 20 characters, 19 for date and time plus one for the zone, keeps these slices
  // in range.
  const auto Y = s.substr(0, 4), Mo = s.substr(5, 2), D = s.substr(8, 2), H = s.substr(11, 2), Mi = s.substr(14, 2),
             S = s.substr(17, 2);
  for (auto part : {Y, Mo, D, H, Mi, S})
    if (!digits(part)) return std::nullopt;
  std::size_t i = 19;
  std::int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return std::nullopt;
    // Scales the fraction to nine digits: .25 is padded to 250000000, and digits past the ninth
    // are dropped without rounding.
    for (std::size_t k = 0; k < 9; ++k) nanos = nanos * 10 + (start + k < i ? s[start + k] - '0' : 0);
  }
  if (i >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    // Exactly six characters must remain, so the offset cannot be followed by anything.
    if (s.size() - i != 6 || s[i + 3] != ':' || !digits(s.substr(i + 1, 2)) || !digits(s.substr(i + 4, 2)))
      return std::nullopt;
    int oh = num(s.substr(i + 1, 2)), om = num(s.substr(i + 4, 2));
    if (oh > 23 || om > 59) return std::nullopt;
    // Signed minutes east of UTC: -05:30 becomes -330, and subtracting it at the end moves the
    // time 330 minutes later.
    offset_minutes = (s[i] == '-' ? -1 : 1) * (oh * 60 + om);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Rejects trailing text after Z.
  if (i != s.size()) return std::nullopt;
  const year_month_day ymd{year{num(Y)}, month{static_cast<unsigned>(num(Mo))}, day{static_cast<unsigned>(num(D))}};
  const int h = num(H), mi = num(Mi), sec = num(S);
  // ok() rejects impossible dates such as 2023-02-29. Second 60 is let through for leap seconds.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  // A leap second is folded into the one before it, so 23:59:60.5 becomes 23:59:59.5.
  UtcTime t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(std::min(sec, 59)) + nanoseconds(nanos);
  return t - minutes(offset_minutes);
}

// The cast is explicit because the system clock's own tick differs between standard libraries.
UtcTime utc_now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

std::string to_meta_json(const SqliteMetadata& m) { return codec::to_json(m).dump(2); }

std::string to_info_json(const SqliteMetadata& m) { return codec::dump_compact(codec::to_json(m)); }

std::expected<SqliteMetadata, std::string> parse_meta_json(std::string_view text) {
  auto r = codec::read_json<SqliteMetadata>(text);
  if (!r) return std::unexpected(r.error().detail());
  return std::move(*r);
}

// The id names a directory, and the allowed set leaves out the slash and the dot, so it cannot
// form a path. Lengths 1 to 128 pass. load_metadata, save_metadata and remove do not call this, so
// an id from outside has to pass here first.
Result<void> validate_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return std::unexpected(AppError::invalid_request("sqlite database id must be 1..=128 chars"));
  for (char ch : id) {
    const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' ||
                    ch == '-';
    if (!ok) return std::unexpected(AppError::invalid_request("sqlite database id must match [A-Za-z0-9_-]"));
  }
  return ok();
}

Result<SqlitePersistenceManager> SqlitePersistenceManager::create() {
  auto dir = utils::get_tovu_data_dir();
  if (!dir) return std::unexpected(std::move(dir).error());
  return at(*dir / "sqlite");
}

Result<SqlitePersistenceManager> SqlitePersistenceManager::at(fs::path root) {
  SqlitePersistenceManager store(std::move(root));
  if (auto r = store.ensure_data_dir(); !r) return std::unexpected(std::move(r).error());
  return store;
}

Result<void> SqlitePersistenceManager::ensure_data_dir() const {
  // An existing root is left untouched; the private mode applies only when it is created here.
  if (exists_lstat(root_)) return ok();
  // Private: the databases hold the clients' data.
  if (auto ec = persistence::create_directories(root_, persistence::kPrivateDirMode)) {
    return std::unexpected(AppError::persistence_error(
        fmt::format("Failed to create sqlite data directory {}: {}", root_.string(), ec.message())));
  }
  spdlog::info("Created sqlite data directory: {}", root_.string());
  return ok();
}

Result<SqliteMetadata> SqlitePersistenceManager::load_metadata(std::string_view id) const {
  const fs::path path = meta_path(id);
  // An absent record gets its own not-found error, so callers can tell it from one that exists but
  // cannot be read or decoded.
  if (!exists_lstat(path)) return std::unexpected(AppError::sandbox_not_found(fmt::format("sqlite db: {}", id)));
  auto text = utils::read_file_bytes(path);
  if (!text) {
    return std::unexpected(AppError::persistence_error(
        fmt::format("Failed to read sqlite metadata from {}: {}", path.string(), text.error().message())));
  }
  if (!utils::is_valid_utf8(*text)) {
    return std::unexpected(AppError::persistence_error(fmt::format(
        "Failed to read sqlite metadata from {}: stream did not contain valid UTF-8", path.string())));
  }
  auto record = parse_meta_json(*text);
  if (!record) {
    return std::unexpected(AppError::persistence_error(
        fmt::format("Failed to deserialize sqlite metadata from {}: {}", path.string(), record.error())));
  }
  return std::move(*record);
}

Result<void> SqlitePersistenceManager::save_metadata(const SqliteMetadata& m) const {
  // The directory comes first because the record is written inside it.
  const fs::path dir = db_dir(m.id);
  if (auto ec = persistence::create_directories(dir, persistence::kPrivateDirMode)) {
    return std::unexpected(AppError::persistence_error(
        fmt::format("Failed to create sqlite db directory {}: {}", dir.string(), ec.message())));
  }
  const std::string text = to_meta_json(m);
  const fs::path path = meta_path(m.id);
  // A crash mid-write must not leave a torn record: temporary file, fsync, rename.
  if (auto r = persistence::write_file_durably(path, text); !r) {
    return std::unexpected(AppError::persistence_error(
        fmt::format("Failed to write sqlite metadata to {}: {}", path.string(), r.error().message())));
  }
  return ok();
}

Result<std::vector<std::string>> SqlitePersistenceManager::list_ids() const {
  std::vector<std::string> ids;
  // A root that does not exist yet means no databases, not an error.
  if (!exists_lstat(root_)) return ids;
  std::error_code ec;
  fs::directory_iterator it(root_, ec);
  if (ec) {
    return std::unexpected(AppError::persistence_error(
        fmt::format("Failed to read sqlite data directory {}: {}", root_.string(), ec.message())));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(AppError::persistence_error(fmt::format("Failed to read directory entry: {}", ec.message())));
    const fs::path p = it->path();
    std::string name = p.filename().string();
    // A directory counts as a database once it has a meta.json. The record is not opened here, so
    // a damaged one is still listed and fails later in load_metadata.
    if (!is_dir(p) || !exists_lstat(p / "meta.json") || !utils::is_valid_utf8(name)) continue;
    ids.push_back(std::move(name));
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop. Without this
  // check a partial list would pass as complete.
  if (ec) return std::unexpected(AppError::persistence_error(fmt::format("Failed to read directory entry: {}", ec.message())));
  // Directory order is unspecified; this gives byte order, with "B" before "a".
  std::stable_sort(ids.begin(), ids.end());
  return ids;
}

Result<void> SqlitePersistenceManager::remove(std::string_view id) const {
  const fs::path dir = db_dir(id);
  // Deleting an absent database succeeds, so a delete can be repeated.
  if (!exists_lstat(dir)) return ok();
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) {
    return std::unexpected(AppError::persistence_error(
        fmt::format("Failed to delete sqlite directory {}: {}", dir.string(), ec.message())));
  }
  spdlog::info("Deleted sqlite directory: {}", dir.string());
  return ok();
}

// Any engine name other than kEngineDuckdb, unknown ones included, maps to the SQLite file. Only
// the path is built; the file need not exist.
fs::path SqlitePersistenceManager::db_path_for_engine(std::string_view id, std::string_view engine) const {
  return db_dir(id) / (engine == kEngineDuckdb ? "db.duckdb" : "db.sqlite3");
}

}  // namespace kel_ctrl::sqlite
