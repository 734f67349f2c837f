#pragma once
// DuckDB instances and connections of the hosted databases, and the batch runner. Everything
// here blocks: call it on a blocking thread.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "result.hpp"
#include "sqlite/batch.hpp"

namespace kel_ctrl::sqlite {

// One open database file. Client SQL cannot reach outside files, install or load extensions,
// or change the configuration (enable_external_access=false, lock_configuration=true).
class DuckdbInstance {
 public:
  ~DuckdbInstance();
  DuckdbInstance(const DuckdbInstance&) = delete;
  DuckdbInstance& operator=(const DuckdbInstance&) = delete;
  void* handle() const { return db_; }

  // Opens (creating when missing) the file; the engine's message on failure.
  static std::expected<std::shared_ptr<DuckdbInstance>, std::string> open(const std::filesystem::path& path);

 private:
  DuckdbInstance() = default;
  void* db_ = nullptr;  // duckdb_database
};

// A connection; it keeps its instance open.
class DuckdbConnection {
 public:
  DuckdbConnection() = default;
  DuckdbConnection(DuckdbConnection&&) noexcept;
  DuckdbConnection& operator=(DuckdbConnection&&) noexcept;
  ~DuckdbConnection();
  void* handle() const { return conn_; }

  static std::expected<DuckdbConnection, std::string> connect(std::shared_ptr<DuckdbInstance> instance);

  // A client statement since the last check began, ended or aborted a transaction itself.
  bool transaction_statement_seen = false;

 private:
  std::shared_ptr<DuckdbInstance> instance_;
  void* conn_ = nullptr;  // duckdb_connection
};

bool duckdb_connection_ok(DuckdbConnection& c);
// Runs `sql` on the connection, its results dropped; the engine's message on failure.
std::expected<void, std::string> duckdb_exec(DuckdbConnection& c, const char* sql);
// The first row's first column as a 64-bit integer.
std::expected<std::int64_t, std::string> duckdb_query_int(DuckdbConnection& c, const char* sql);

Result<SqlArg> json_to_duckdb_value(const codec::Node& value);

// The batch on one connection: each text's statements but the last run unbound, the last is
// prepared, bound and reported; rows read chunk by chunk up to `cap`.
// A called-off batch (`cancel`) starts no further statement ("duckdb error: interrupted").
Result<std::vector<StatementResult>> run_duckdb_statements(DuckdbConnection& c,
                                                           const std::vector<SqlStatement>& statements,
                                                           std::optional<TxMode> mode, std::size_t cap,
                                                           const BatchCancel* cancel = nullptr);
// Stops the query running on `c` now; safe from another thread while `c` stays open.
void interrupt_duckdb(DuckdbConnection& c);

// The engine's version text ("v1.4.4").
std::string duckdb_version();

}  // namespace kel_ctrl::sqlite
