#pragma once
// The file store of the hosted databases: <data dir>/sqlite/<id>/ holding meta.json and the
// database file of its engine. The tree is the truth; nothing is kept in memory but the root.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace kel_ctrl::sqlite {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// RFC 3339 in UTC ending in "Z"; a fraction of 3, 6 or 9 digits (the fewest that hold the value),
// none for a whole second.
std::string format_utc(UtcTime t);
// Any RFC 3339 date-time, converted to UTC; nullopt when the text is not one.
std::optional<UtcTime> parse_rfc3339(std::string_view text);
UtcTime utc_now();

struct SqliteMetadata {
  std::string id;
  std::string name;
  std::optional<std::string> account_id;
  std::optional<std::string> region;
  std::optional<std::string> size_class;
  std::optional<std::string> snapshot_s3_key;
  std::optional<std::string> wal_s3_prefix;
  UtcTime created_at{};
  UtcTime updated_at{};
  std::string engine = "sqlite";

  bool operator==(const SqliteMetadata&) const = default;
};

// meta.json: two-space pretty print, the ten keys in order, absent values as null, no final newline.
std::string to_meta_json(const SqliteMetadata& m);
// SqliteDatabaseInfo: the same ten keys, compact.
std::string to_info_json(const SqliteMetadata& m);
// The record from meta.json text; the refusal is the parser's message with line and column.
std::expected<SqliteMetadata, std::string> parse_meta_json(std::string_view text);

inline constexpr std::string_view kEngineSqlite = "sqlite";
inline constexpr std::string_view kEngineDuckdb = "duckdb";
inline std::string default_engine() { return std::string(kEngineSqlite); }

// 1 to 128 bytes of [A-Za-z0-9_-]; the length is tested first.
Result<void> validate_id(std::string_view id);

class SqlitePersistenceManager {
 public:
  // The root under get_tovu_data_dir, created when missing.
  static Result<SqlitePersistenceManager> create();
  // A store over `root` (created when missing).
  static Result<SqlitePersistenceManager> at(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }
  Result<void> ensure_data_dir() const;
  Result<SqliteMetadata> load_metadata(std::string_view id) const;
  Result<void> save_metadata(const SqliteMetadata& m) const;
  Result<std::vector<std::string>> list_ids() const;
  Result<void> remove(std::string_view id) const;

  std::filesystem::path db_dir(std::string_view id) const { return root_ / std::string(id); }
  std::filesystem::path db_path(std::string_view id) const { return db_dir(id) / "db.sqlite3"; }
  std::filesystem::path db_path_for_engine(std::string_view id, std::string_view engine) const;
  std::filesystem::path meta_path(std::string_view id) const { return db_dir(id) / "meta.json"; }

 private:
  explicit SqlitePersistenceManager(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
};

}  // namespace kel_ctrl::sqlite
