#pragma once
// The hosted-database service: the store, one pool map per engine, the optional object storage,
// and the per-database operation locks. Copies are cheap and share everything.
//
// Per database, an operation lock keeps apart what must not overlap: batches and SQLite
// snapshots share it; create, delete, restore and DuckDB snapshots take it alone (a DuckDB file
// read after CHECKPOINT while another connection writes would be torn). A snapshot lock keeps
// two snapshots off one temporary file, and an open lock makes the first open single-flight
// (never two DuckDB instances on one file).
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "result.hpp"
#include "runtime/async_rwlock.hpp"
#include "sandbox/seams.hpp"
#include "sqlite/batch.hpp"
#include "sqlite/duckdb_engine.hpp"
#include "sqlite/pool.hpp"
#include "sqlite/sqlite_engine.hpp"
#include "sqlite/sqlite_persistence.hpp"

namespace kel_ctrl::sqlite {

using ObjectStorage = sandbox::ObjectStorage;
using SqlitePool = ConnectionPool<SqliteConnection>;
using DuckdbPool = ConnectionPool<DuckdbConnection>;

template <class Pool>
struct PoolMap {
  runtime::AsyncRwLock lock;
  std::map<std::string, std::shared_ptr<Pool>> pools;
};

struct DbLocks {
  runtime::AsyncRwLock operation;
  runtime::AsyncRwLock open;
  runtime::AsyncRwLock snapshot;
};

// What both engines share beyond the store.
struct ServiceCore {
  std::shared_ptr<boost::asio::thread_pool> blocking;
  PoolSettings pool_settings;
  std::mutex locks_mu;
  std::map<std::string, std::shared_ptr<DbLocks>> locks;

  std::shared_ptr<DbLocks> locks_for(const std::string& id);
};

// Object keys of snapshots: the account, or "_unknown" when there is none.
std::string sqlite_snapshot_key_for(const std::optional<std::string>& account, std::string_view id);
std::string duckdb_snapshot_key_for(const std::optional<std::string>& account, std::string_view id);

// Blocking: opens the pool of a database file (parent folder made, settings applied, checked).
Result<std::shared_ptr<SqlitePool>> initialize_sqlite_pool(const std::filesystem::path& path, PoolSettings settings);
Result<std::shared_ptr<DuckdbPool>> initialize_duckdb_pool(const std::filesystem::path& path, PoolSettings settings);

// SQLITE_SNAPSHOT_INTERVAL_SECS: "+"? digits, not 0, within 64 bits (a century at most); else 3600 s.
std::chrono::seconds snapshot_interval_from(const std::optional<std::string>& text);

class DuckdbManager {
 public:
  DuckdbManager(std::shared_ptr<const SqlitePersistenceManager> persistence, std::shared_ptr<ObjectStorage> s3,
                std::shared_ptr<ServiceCore> core);

  boost::asio::awaitable<Result<std::shared_ptr<DuckdbPool>>> get_or_open_pool(std::string id);
  // The caller holds the database's operation lock alone.
  boost::asio::awaitable<Result<void>> create_file(std::string id);
  // `cancel` (may be null) calls the batch off, as when its client has left.
  boost::asio::awaitable<Result<ExecResponse>> exec_sql(std::string id, std::vector<SqlStatement> statements,
                                                        std::optional<TxMode> mode, std::optional<std::uint64_t> max_rows,
                                                        std::shared_ptr<BatchCancel> cancel);
  boost::asio::awaitable<Result<ExecResponse>> exec_sql(std::string id, std::vector<SqlStatement> statements,
                                                        std::optional<TxMode> mode, std::optional<std::uint64_t> max_rows) {
    return exec_sql(std::move(id), std::move(statements), mode, max_rows, nullptr);
  }
  boost::asio::awaitable<void> drop_pool(std::string id);
  // Takes the database's operation lock alone while the file is checkpointed and packed.
  boost::asio::awaitable<Result<std::string>> snapshot(std::string id, std::optional<std::string> account);
  boost::asio::awaitable<Result<void>> restore(std::string id, std::string snapshot_key);

 private:
  friend class SqliteManager;
  std::shared_ptr<const SqlitePersistenceManager> persistence_;
  std::shared_ptr<PoolMap<DuckdbPool>> pools_;
  std::shared_ptr<ObjectStorage> s3_;
  std::shared_ptr<ServiceCore> core_;
};

class SqliteManager {
 public:
  // The service over the store of get_tovu_data_dir; with object storage the periodic snapshot
  // job is started on `executor`.
  static Result<SqliteManager> with_s3(std::shared_ptr<ObjectStorage> s3, boost::asio::any_io_executor executor);
  // The same over a given store root and pool settings (tests).
  static Result<SqliteManager> with_store(std::filesystem::path root, std::shared_ptr<ObjectStorage> s3,
                                          boost::asio::any_io_executor executor, PoolSettings settings = {});

  const SqlitePersistenceManager& persistence() const { return *persistence_; }
  DuckdbManager& duckdb() { return duckdb_; }
  bool has_s3() const { return s3_ != nullptr; }

  boost::asio::awaitable<Result<std::shared_ptr<SqlitePool>>> get_or_open_pool(std::string id);
  boost::asio::awaitable<Result<void>> create(SqliteMetadata record);
  // `cancel` (may be null) calls the batch off, as when its client has left.
  boost::asio::awaitable<Result<ExecResponse>> exec_sql(std::string id, std::vector<SqlStatement> statements,
                                                        std::optional<TxMode> mode, std::optional<std::uint64_t> max_rows,
                                                        std::shared_ptr<BatchCancel> cancel);
  boost::asio::awaitable<Result<ExecResponse>> exec_sql(std::string id, std::vector<SqlStatement> statements,
                                                        std::optional<TxMode> mode, std::optional<std::uint64_t> max_rows) {
    return exec_sql(std::move(id), std::move(statements), mode, max_rows, nullptr);
  }
  // The records, ascending by id; unreadable ones are skipped with a warning.
  Result<std::vector<SqliteMetadata>> list() const;
  boost::asio::awaitable<Result<void>> remove(std::string id);
  boost::asio::awaitable<Result<std::string>> snapshot(std::string id);
  boost::asio::awaitable<Result<void>> restore(std::string id, std::string snapshot_key,
                                               std::optional<std::string> wal_s3_prefix);

  // Reads SQLITE_SNAPSHOT_INTERVAL_SECS and starts the job on `executor`.
  void spawn_snapshot_job(boost::asio::any_io_executor executor) const;
  void spawn_snapshot_job(boost::asio::any_io_executor executor, std::chrono::milliseconds interval) const;
  // One pass: every listed database, one at a time; a failure of one is logged.
  boost::asio::awaitable<Result<void>> run_periodic_snapshots();

 private:
  SqliteManager(std::shared_ptr<const SqlitePersistenceManager> persistence, std::shared_ptr<ObjectStorage> s3,
                std::shared_ptr<ServiceCore> core);
  boost::asio::awaitable<Result<std::string>> snapshot_sqlite(std::string id, SqliteMetadata record);
  boost::asio::awaitable<Result<void>> restore_sqlite(std::string id, std::string snapshot_key);

  std::shared_ptr<const SqlitePersistenceManager> persistence_;
  std::shared_ptr<PoolMap<SqlitePool>> pools_;
  DuckdbManager duckdb_;
  std::shared_ptr<ObjectStorage> s3_;
  std::shared_ptr<ServiceCore> core_;
};

}  // namespace kel_ctrl::sqlite
