/*
 * Manages databases by id for two engines: it creates them, runs batches, and moves gzipped
 * snapshots to and from object storage. Pools sit in one map per engine and are opened on first
 * use; blocking work goes to a shared thread pool while the coroutines wait. Three locks per id
 * order the work: `snapshot` is taken before `operation`, and `open` is taken last, inside
 * lookup_or_open. Batches share the operation lock, whereas create, remove and restore hold it
 * alone. SqliteManager is the entry for records and snapshots and hands DuckDB files to
 * DuckdbManager. With storage configured, a background job snapshots the listed databases at a
 * fixed interval.
 */
#include "sqlite/sqlite_manager.hpp"

#include <charconv>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "persistence/durable_file.hpp"
#include "runtime/blocking.hpp"
#include "sqlite/gzip_file.hpp"
#include "storage/archive.hpp"
#include "utils/unicode_text.hpp"

namespace kel_ctrl::sqlite {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// Completion handler for detached coroutines: a null pointer means a normal end, and anything else
// has to be rethrown to reach its message.
void log_task_failure(std::exception_ptr e, const char* what) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    spdlog::error("{} ended: {}", what, ex.what());
  } catch (...) {
    spdlog::error("{} ended", what);
  }
}

// Runs `fn` (returning Result<T>) on the blocking pool; a task that throws becomes
// InternalError "<prefix>: <what>".
template <class T, class F>
asio::awaitable<Result<T>> on_blocking(asio::thread_pool& pool, F fn, std::string_view prefix) {
  // The text is copied out because what() belongs to the exception, which is gone once the handler
  // ends. An error that `fn` returns as a Result passes through unchanged; only a throw gets the
  // prefix.
  std::string failure;
  try {
    co_return co_await runtime::blocking(pool, std::move(fn));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  co_return std::unexpected(AppError::internal_error(fmt::format("{}: {}", prefix, failure)));
}

// Returns a shared owner, so the caller's pool stays alive even if another task takes it out of
// the map right after the read lock is released.
template <class Pool>
asio::awaitable<std::shared_ptr<Pool>> lookup(PoolMap<Pool>& map, const std::string& id) {
  auto guard = co_await map.lock.read();
  auto it = map.pools.find(id);
  co_return it == map.pools.end() ? nullptr : it->second;
}

template <class Pool>
asio::awaitable<void> insert(PoolMap<Pool>& map, const std::string& id, std::shared_ptr<Pool> pool) {
  // Declared outside the locked block so that a replaced pool is destroyed after the write lock is
  // released; closing its connections would otherwise hold up lookups of every id.
  std::shared_ptr<Pool> old;
  {
    auto guard = co_await map.lock.write();
    auto& slot = map.pools[id];
    old = std::exchange(slot, std::move(pool));
  }
}

// Hands the map's ownership to the caller. An id without a pool gives null, and tasks that already
// hold the pool keep it until they finish.
template <class Pool>
asio::awaitable<std::shared_ptr<Pool>> take(PoolMap<Pool>& map, const std::string& id) {
  auto guard = co_await map.lock.write();
  auto it = map.pools.find(id);
  if (it == map.pools.end()) co_return nullptr;
  auto pool = std::move(it->second);
  map.pools.erase(it);
  co_return pool;
}

// Removes the pool from the map and waits until its last connection is closed (a sweep may
// hold it for a moment), so that its files can be replaced.
template <class Pool>
asio::awaitable<void> close_pool(PoolMap<Pool>& map, const std::string& id) {
  // The shared pointer from take is a temporary that dies at the end of this statement, so from
  // here on only other holders keep the pool alive. For an unknown id the weak pointer is already
  // expired and the loop is skipped.
  std::weak_ptr<Pool> weak = co_await take(map, id);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // 6000 rounds of 5 ms bound the wait at about 30 seconds.
  for (int i = 0; i < 6000 && !weak.expired(); ++i) {
    timer.expires_after(milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Holds the pool weakly between ticks, so the loop does not keep a dropped pool open; it ends at
// the first tick after the pool is gone. The thread pool is held strongly because the sweep runs
// on it.
template <class Pool>
asio::awaitable<void> sweep_loop(std::weak_ptr<Pool> weak, std::shared_ptr<asio::thread_pool> blocking,
                                 milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto deadline = std::chrono::steady_clock::now() + interval;
  for (;;) {
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::use_awaitable);
    // The next deadline counts from the previous one and not from now, so the time a sweep takes
    // does not shift the schedule.
    deadline += interval;
    // Local to one round, so this reference is released before the next wait; close_pool depends
    // on that.
    auto pool = weak.lock();
    if (!pool) co_return;
    // By reference: g++ 12 mishandles lambdas that own captures inside coroutines.
    co_await runtime::blocking(*blocking, [&] { pool->sweep(); });
  }
}

// Detaches the loop on the caller's executor. It receives the pool as a weak pointer, so starting
// it adds no owner.
template <class Pool>
asio::awaitable<void> start_sweeper(const std::shared_ptr<Pool>& pool, const std::shared_ptr<ServiceCore>& core) {
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, sweep_loop<Pool>(pool, core->blocking, pool->settings().sweep_interval),
                 [](std::exception_ptr e) { log_task_failure(e, "Pool sweep"); });
}

// For cleanup where another error is already being reported: the error_code overload does not
// throw, and its result is dropped.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Removes a stale companion file (WAL, shared memory); a missing one is fine.
std::error_code remove_if_present(const fs::path& p) {
  std::error_code ec;
  // A missing file leaves `ec` clear, so a non-zero code means that a file is there and could not
  // be removed.
  fs::remove(p, ec);
  return ec;
}

// Appends to the full name and leaves the extension alone: "a.sqlite3" with "-wal" gives
// "a.sqlite3-wal", the name SQLite itself derives for the log.
fs::path with_suffix(const fs::path& p, std::string_view suffix) { return fs::path(p.string() + std::string(suffix)); }

// Turns the failed step into an error kind: a source file that cannot be read is a persistence
// error, the other steps are internal errors. `read_message` differs per engine and is used for
// the read step only.
AppError gzip_error(const GzipFailure& f, std::string_view read_message, const fs::path& read_path) {
  switch (f.step) {
    case GzipFailure::Step::Read:
      return AppError::persistence_error(fmt::format("{} {}: {}", read_message, read_path.string(), f.reason));
    case GzipFailure::Step::Finish: return AppError::internal_error(fmt::format("Failed to finalize gzip: {}", f.reason));
    default: return AppError::internal_error(fmt::format("Failed to gzip snapshot: {}", f.reason));
  }
}

// Mirrors gzip_error for the way back, except that writing the unpacked file is a persistence
// error too.
AppError gunzip_error(const GzipFailure& f, const fs::path& gz, std::string_view engine, const fs::path& target) {
  switch (f.step) {
    case GzipFailure::Step::Read:
      return AppError::persistence_error(fmt::format("Failed to read snapshot gz {}: {}", gz.string(), f.reason));
    case GzipFailure::Step::Write:
      return AppError::persistence_error(
          fmt::format("Failed to write restored {} to {}: {}", engine, target.string(), f.reason));
    default: return AppError::internal_error(fmt::format("Failed to gunzip snapshot: {}", f.reason));
  }
}

// A database without an account goes under "_unknown", for example
// "sqlite/_unknown/db1/snapshot.sqlite3.gz". The key carries no time, so every snapshot of one
// database under one account goes to the same key.
std::string key_for(std::string_view form, const std::optional<std::string>& account, std::string_view id) {
  return fmt::format(fmt::runtime(form), account ? *account : std::string("_unknown"), id);
}

// Takes the manager by value: the copy shares maps, core and storage through shared pointers and
// keeps them alive while the job exists. Passes run one after another in this loop, so two of them
// do not overlap.
asio::awaitable<void> snapshot_job(SqliteManager manager, milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The first pass comes one interval after the start; missed ticks follow at once.
  auto deadline = std::chrono::steady_clock::now() + interval;
  for (;;) {
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::use_awaitable);
    deadline += interval;
    // An error ends just this pass; the loop goes on with the next deadline.
    auto pass = co_await manager.run_periodic_snapshots();
    if (!pass) spdlog::warn("Periodic sqlite snapshot pass failed: {}", pass.error().message());
  }
}


// Opens a pool on the blocking pool, enters it in the map and starts its sweep.
template <class Pool, class Init>
asio::awaitable<Result<std::shared_ptr<Pool>>> open_into(PoolMap<Pool>& map, const std::shared_ptr<ServiceCore>& core,
                                                         const std::string& id, const fs::path& path, Init init) {
  const PoolSettings settings = core->pool_settings;
  // By reference: g++ 12 mishandles lambdas that own captures inside coroutines.
  CO_TRY_ASSIGN(pool, co_await on_blocking<std::shared_ptr<Pool>>(
                          *core->blocking, [&] { return init(path, settings); }, "blocking task failed"));
  // Entered in the map only after the open succeeded, so a failed open leaves the map as it was.
  // An earlier pool under this id is replaced.
  co_await insert(map, id, pool);
  co_await start_sweeper(pool, core);
  co_return pool;
}

// The pool of the map, or the file opened once (single-flight per id); a missing file is
// SandboxNotFound "<not_found>".
template <class Pool, class Init>
asio::awaitable<Result<std::shared_ptr<Pool>>> lookup_or_open(PoolMap<Pool>& map, const std::shared_ptr<ServiceCore>& core,
                                                              const std::string& id, const fs::path& path,
                                                              std::string not_found, Init init) {
  if (auto p = co_await lookup(map, id)) co_return p;
  // Callers share the operation lock, so several can miss the map at once; the separate open lock
  // lets one of them open the file.
  auto locks = core->locks_for(id);
  auto opening = co_await locks->open.write();
  // Looked up again under the lock: if A and B both missed above and A opened the pool while B
  // waited, B finds it here and does not open the file a second time.
  if (auto p = co_await lookup(map, id)) co_return p;
  std::error_code ec;
  // Opening would create an empty database, so a missing file is refused first. create and restore
  // call open_into directly and so pass by this check. A failed exists test also counts as
  // missing.
  if (!fs::exists(path, ec)) co_return std::unexpected(AppError::sandbox_not_found(std::move(not_found)));
  co_return co_await open_into(map, core, id, path, init);
}

// A batch on one connection of the pool: the shared operation lock is the caller's. A batch
// called off through `cancel` is interrupted and its connection goes back at once.
template <class Pool, class Run, class Interrupt>
asio::awaitable<Result<ExecResponse>> exec_on(std::shared_ptr<Pool> pool, const std::shared_ptr<ServiceCore>& core,
                                              std::vector<SqlStatement>& statements, std::optional<TxMode> mode,
                                              std::optional<std::uint64_t> max_rows, std::string_view engine, Run run,
                                              Interrupt interrupt, BatchCancel* cancel) {
  // Started before the checkout, so elapsed_ms includes the wait for a free connection, though not
  // the caller's wait for the operation lock.
  const auto start = std::chrono::steady_clock::now();
  if (statements.empty())
    co_return std::unexpected(AppError::invalid_request("statements must contain at least one entry"));
  const std::size_t cap = row_cap(max_rows);
  auto lease = co_await pool->checkout();
  if (!lease)
    co_return std::unexpected(AppError::internal_error(fmt::format("{} pool get failed: {}", engine, lease.error())));
  CO_TRY_ASSIGN(results, co_await on_blocking<std::vector<StatementResult>>(
                             *core->blocking,
                             [&]() -> Result<std::vector<StatementResult>> {
                               // prepare runs inside the blocking task, unlike checkout, and its
                               // failure is worded like a failed checkout.
                               if (auto p = lease->prepare(); !p)
                                 return std::unexpected(AppError::internal_error(
                                     fmt::format("{} pool get failed: {}", engine, p.error())));
                               if (!cancel) return run(**lease, statements, mode, cap, nullptr);
                               auto* conn = &**lease;
                               // Another thread may call this while the batch runs. It holds a
                               // bare pointer to the connection, which stays valid because the
                               // lease lives in the suspended coroutine until after detach.
                               cancel->attach([conn, interrupt] { interrupt(*conn); });
                               auto done = run(**lease, statements, mode, cap, cancel);
                               cancel->detach();  // before the connection can go to anyone else
                               return done;
                             },
                             "blocking task panicked"));
  ExecResponse out;
  out.results = std::move(results);
  out.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count());
  co_return out;
}

// What differs between the engines' restores.
struct RestorePlan {
  std::string_view engine;  // "sqlite" or "duckdb", as the messages name it
  fs::path dir, target, staged;
  std::vector<std::string> stale;  // companion files of the target (WAL, shared memory)
  std::string_view dir_message, remove_message, install_message;
};

// Downloads the snapshot, decompresses and checks it beside the database, and only then
// closes the old pool (its connections are back: the caller holds the operation lock alone),
// removes the old companion files and renames the new file over the old one. On a failure the
// old database stays and the temporary files go.
template <class Pool, class Check, class Init>
asio::awaitable<Result<void>> restore_into(PoolMap<Pool>& map, const std::shared_ptr<ServiceCore>& core,
                                           ObjectStorage& s3, const std::string& id, const std::string& key,
                                           const RestorePlan& plan, Check check, Init init) {
  // Checked before a directory or file is touched.
  CO_TRY(storage::validate_storage_key(key));
  if (auto ec = persistence::create_directories(plan.dir, persistence::kPrivateDirMode)) {
    co_return std::unexpected(AppError::persistence_error(
        fmt::format(fmt::runtime(plan.dir_message), plan.dir.string(), ec.message())));
  }
  const fs::path gz = plan.dir / ".restore.gz";
  // Used on failures and after success alike. It also covers companion files of the staged name,
  // which checking that file may leave behind.
  auto cleanup = [&] {
    remove_quietly(gz);
    remove_quietly(plan.staged);
    for (const auto& suffix : plan.stale) remove_quietly(with_suffix(plan.staged, suffix));
  };
  // Old pool and old file are still in place during the download, so a failed transfer changes
  // nothing for the database.
  auto got = co_await s3.download_to_file(key, gz);
  if (!got) {
    cleanup();
    co_return std::unexpected(std::move(got).error());
  }
  auto staged_ok = co_await on_blocking<void>(
      *core->blocking,
      [&]() -> Result<void> {
        if (auto z = gunzip_file(gz, plan.staged); !z)
          return std::unexpected(gunzip_error(z.error(), gz, plan.engine, plan.staged));
        // Dropped as soon as it is unpacked, so the packed and unpacked copies do not both take up
        // space during the check.
        remove_quietly(gz);
        return check(plan.staged);
      },
      "blocking task failed");
  if (!staged_ok) {
    cleanup();
    co_return std::unexpected(std::move(staged_ok).error());
  }
  // From here the map has no pool for the id. If a later step fails, the next request opens
  // whatever file stands at the target through lookup_or_open.
  co_await close_pool(map, id);
  // The old file's WAL replayed onto the new file would corrupt it.
  for (const auto& suffix : plan.stale) {
    const fs::path stale = with_suffix(plan.target, suffix);
    if (auto ec = remove_if_present(stale)) {
      cleanup();
      co_return std::unexpected(AppError::persistence_error(
          fmt::format(fmt::runtime(plan.remove_message), stale.string(), ec.message())));
    }
  }
  std::error_code ec;
  fs::rename(plan.staged, plan.target, ec);
  if (ec) {
    cleanup();
    co_return std::unexpected(AppError::persistence_error(
        fmt::format(fmt::runtime(plan.install_message), plan.target.string(), ec.message())));
  }
  // The staged file now has the target's name, so this finds just leftovers such as its companion
  // files.
  cleanup();
  // The new file is already installed at this point, so an error here reports a failed open and
  // does not bring the old file back.
  CO_TRY(co_await open_into(map, core, id, plan.target, init));
  co_return ok();
}

Result<void> check_sqlite_file(const fs::path& staged) {
  // Nothing is replaced unless the new file is a sound database.
  if (auto bad = sqlite_quick_check(staged))
    return std::unexpected(AppError::internal_error(fmt::format("Restored snapshot failed its check: {}", *bad)));
  return ok();
}

Result<void> check_duckdb_file(const fs::path& staged) {
  // Nothing is replaced unless the engine opens the file.
  auto check = DuckdbInstance::open(staged);
  if (!check) return std::unexpected(AppError::internal_error(fmt::format("duckdb manager init failed: {}", check.error())));
  return ok();
}

}  // namespace

// Every task that works on an id must get the same DbLocks, so an entry is made once and shared.
// Dropping an entry while someone still holds it would give the next caller a second, unrelated
// set. The mutex covers just the map access and is not held across a suspension.
std::shared_ptr<DbLocks> ServiceCore::locks_for(const std::string& id) {
  std::lock_guard lock(locks_mu);
  auto& slot = locks[id];
  if (!slot) slot = std::make_shared<DbLocks>();
  return slot;
}

std::string sqlite_snapshot_key_for(const std::optional<std::string>& account, std::string_view id) {
  return key_for("sqlite/{}/{}/snapshot.sqlite3.gz", account, id);
}

std::string duckdb_snapshot_key_for(const std::optional<std::string>& account, std::string_view id) {
  return key_for("duckdb/{}/{}/snapshot.duckdb.gz", account, id);
}

// Accepts decimal digits with one optional leading plus, which from_chars would refuse: "+90"
// gives 90. Missing text, "0", "-5", "1h", " 60" and numbers beyond 64 bits give the default of
// 3600 seconds. Larger values are cut to a century, so "4000000000" becomes 3153600000.
std::chrono::seconds snapshot_interval_from(const std::optional<std::string>& text) {
  constexpr std::chrono::seconds kDefault{3600};
  if (!text) return kDefault;
  std::string_view s = *text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return kDefault;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || v == 0) return kDefault;
  // A century, which never elapses: the job's deadlines are nanoseconds of the steady clock,
  // and a longer interval would wrap them into the past (snapshots back to back).
  constexpr std::uint64_t kMax = 100ull * 365 * 24 * 3600;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(v, kMax)));
}

// Builds the pool and proves it on one connection before anyone else can see it, since open_into
// enters it in the map only after this returns. The directory is made first because SQLite creates
// a missing file but not its parent.
Result<std::shared_ptr<SqlitePool>> initialize_sqlite_pool(const fs::path& path, PoolSettings settings) {
  const fs::path dir = path.parent_path();
  if (auto ec = persistence::create_directories(dir, persistence::kPrivateDirMode)) {
    return std::unexpected(AppError::persistence_error(
        fmt::format("Failed to create sqlite parent dir {}: {}", dir.string(), ec.message())));
  }
  auto pool = SqlitePool::build(
      settings, [path]() { return open_sqlite_connection(path); }, sqlite_connection_ok);
  if (!pool) return std::unexpected(AppError::internal_error(fmt::format("sqlite pool build failed: {}", pool.error())));
  auto lease = (*pool)->try_checkout();
  if (!lease) return std::unexpected(AppError::internal_error("sqlite pool get failed: timed out waiting for connection"));
  struct Step {
    const char* sql;
    const char* message;
  };
  // WAL mode is stored in the database file, so setting it on one connection covers the later
  // ones. The other three settings belong to a connection, and open_sqlite_connection already
  // applies the same values to each.
  for (auto [sql, message] : {Step{"PRAGMA journal_mode = WAL", "sqlite WAL pragma failed: {}"},
                              Step{"PRAGMA synchronous = NORMAL", "sqlite synchronous pragma failed: {}"},
                              Step{"PRAGMA foreign_keys = ON", "sqlite foreign_keys pragma failed: {}"},
                              Step{"PRAGMA busy_timeout = 5000", "sqlite busy_timeout failed: {}"}}) {
    if (auto r = sqlite_exec(**lease, sql); !r)
      return std::unexpected(AppError::internal_error(fmt::format(fmt::runtime(message), r.error())));
  }
  // The probe goes through the same runner as client batches. With a cap of 1, the single row is
  // written and the next step reports the end, so the result is "[1]" and not cut off.
  std::vector<SqlStatement> probe{SqlStatement{"SELECT 1", {}}};
  auto one = run_statements(**lease, probe, std::nullopt, 1);
  // The one row, holding the integer 1.
  if (!one || one->empty() || one->front().rows.inner() != "[1]") {
    return std::unexpected(AppError::internal_error(
        fmt::format("sqlite SELECT 1 failed: {}", one ? std::string("Invalid column type") : one.error().text())));
  }
  return std::move(*pool);
}

// Unlike the SQLite pool, whose connections each open the path, this one opens the file once and
// lets every connection join that instance.
Result<std::shared_ptr<DuckdbPool>> initialize_duckdb_pool(const fs::path& path, PoolSettings settings) {
  const fs::path dir = path.parent_path();
  if (auto ec = persistence::create_directories(dir, persistence::kPrivateDirMode)) {
    return std::unexpected(AppError::persistence_error(
        fmt::format("Failed to create duckdb parent dir {}: {}", dir.string(), ec.message())));
  }
  auto instance = DuckdbInstance::open(path);
  if (!instance) return std::unexpected(AppError::internal_error(fmt::format("duckdb manager init failed: {}", instance.error())));
  auto pool = DuckdbPool::build(
      settings, [inst = *instance]() { return DuckdbConnection::connect(inst); }, duckdb_connection_ok);
  if (!pool) return std::unexpected(AppError::internal_error(fmt::format("duckdb pool build failed: {}", pool.error())));
  auto lease = (*pool)->try_checkout();
  if (!lease) return std::unexpected(AppError::internal_error("duckdb pool get failed: timed out waiting for connection"));
  auto one = duckdb_query_int(**lease, "SELECT 1");
  if (!one) return std::unexpected(AppError::internal_error(fmt::format("duckdb SELECT 1 failed: {}", one.error())));
  return std::move(*pool);
}

// ---- DuckDB side ---------------------------------------------------------------------------

DuckdbManager::DuckdbManager(std::shared_ptr<const SqlitePersistenceManager> persistence,
                             std::shared_ptr<ObjectStorage> s3, std::shared_ptr<ServiceCore> core)
    : persistence_(std::move(persistence)),
      pools_(std::make_shared<PoolMap<DuckdbPool>>()),
      s3_(std::move(s3)),
      core_(std::move(core)) {}

// Callers hold the operation lock in some form, so the file cannot be replaced between the
// existence check and the open.
asio::awaitable<Result<std::shared_ptr<DuckdbPool>>> DuckdbManager::get_or_open_pool(std::string id) {
  const fs::path path = persistence_->db_path_for_engine(id, kEngineDuckdb);
  co_return co_await lookup_or_open(*pools_, core_, id, path, fmt::format("duckdb db: {}", id), initialize_duckdb_pool);
}

// Takes no lock itself: SqliteManager::create calls it while holding the operation lock alone.
asio::awaitable<Result<void>> DuckdbManager::create_file(std::string id) {
  const fs::path path = persistence_->db_path_for_engine(id, kEngineDuckdb);
  // One instance per file: the old pool goes before the file is opened again.
  co_await close_pool(*pools_, id);
  CO_TRY(co_await open_into(*pools_, core_, id, path, initialize_duckdb_pool));
  spdlog::info("Created duckdb database id={} at {}", id, path.string());
  co_return ok();
}

// The locks, statements and `cancel` are owned by this coroutine, which stays suspended until
// exec_on ends; that is why exec_on can take the statements by reference and the cancel object as
// a plain pointer.
asio::awaitable<Result<ExecResponse>> DuckdbManager::exec_sql(std::string id, std::vector<SqlStatement> statements,
                                                              std::optional<TxMode> mode,
                                                              std::optional<std::uint64_t> max_rows,
                                                              std::shared_ptr<BatchCancel> cancel) {
  auto locks = core_->locks_for(id);
  auto shared = co_await locks->operation.read();
  CO_TRY_ASSIGN(pool, co_await get_or_open_pool(id));
  co_return co_await exec_on(pool, core_, statements, mode, max_rows, "duckdb", run_duckdb_statements,
                             interrupt_duckdb, cancel.get());
}

// The pool that take returns is discarded here, so it closes at once unless another task still
// holds it.
asio::awaitable<void> DuckdbManager::drop_pool(std::string id) { co_await take(*pools_, id); }

asio::awaitable<Result<std::string>> DuckdbManager::snapshot(std::string id, std::optional<std::string> account) {
  if (!s3_)
    co_return std::unexpected(AppError::s3_config_error("S3 storage is not configured; cannot snapshot duckdb database"));
  const fs::path path = persistence_->db_path_for_engine(id, kEngineDuckdb);
  const fs::path gz = persistence_->db_dir(id) / ".snapshot.gz";
  auto locks = core_->locks_for(id);
  // Held until the upload is over, because `.snapshot.gz` has a fixed name and a second snapshot
  // of this id would overwrite it halfway through.
  auto one_at_a_time = co_await locks->snapshot.write();
  {
    // Alone while the file is checkpointed and read: a write meanwhile would tear the copy.
    // The upload below needs only the packed copy.
    auto alone = co_await locks->operation.write();
    CO_TRY_ASSIGN(pool, co_await get_or_open_pool(id));
    auto lease = co_await pool->checkout();
    if (!lease) co_return std::unexpected(AppError::internal_error(fmt::format("duckdb pool get failed: {}", lease.error())));
    CO_TRY(co_await on_blocking<void>(
        *core_->blocking,
        [&]() -> Result<void> {
          if (auto p = lease->prepare(); !p)
            return std::unexpected(AppError::internal_error(fmt::format("duckdb pool get failed: {}", p.error())));
          // Moves the contents of the write-ahead log into the main file, since that file alone is
          // packed and uploaded.
          if (auto r = duckdb_exec(**lease, "CHECKPOINT"); !r)
            return std::unexpected(AppError::invalid_request(fmt::format("duckdb error: {}", r.error())));
          if (auto z = gzip_file(path, gz); !z) {
            remove_quietly(gz);
            return std::unexpected(gzip_error(z.error(), "Failed to read duckdb file", path));
          }
          return ok();
        },
        "blocking task failed"));
  }
  std::string key = duckdb_snapshot_key_for(account, id);
  auto up = co_await s3_->upload_from_file(key, gz);
  // Removed before the upload's result is looked at, so a failed upload leaves no file behind
  // either.
  remove_quietly(gz);
  if (!up) co_return std::unexpected(std::move(up).error());
  co_return key;
}

// Relies on the caller holding the operation lock alone, as SqliteManager::restore does: the
// temporary names in the plan are fixed per database, and close_pool expects no batch to be
// running.
asio::awaitable<Result<void>> DuckdbManager::restore(std::string id, std::string snapshot_key) {
  if (!s3_)
    co_return std::unexpected(AppError::s3_config_error("S3 storage is not configured; cannot restore duckdb database"));
  RestorePlan plan{"duckdb",
                   persistence_->db_dir(id),
                   persistence_->db_path_for_engine(id, kEngineDuckdb),
                   persistence_->db_dir(id) / ".restore.duckdb",
                   {".wal"},
                   "Failed to create duckdb db directory {}: {}",
                   "Failed to remove stale duckdb file {}: {}",
                   "Failed to install restored duckdb at {}: {}"};
  co_return co_await restore_into(*pools_, core_, *s3_, id, snapshot_key, plan, check_duckdb_file,
                                  initialize_duckdb_pool);
}

// ---- the service --------------------------------------------------------------------------

SqliteManager::SqliteManager(std::shared_ptr<const SqlitePersistenceManager> persistence,
                             std::shared_ptr<ObjectStorage> s3, std::shared_ptr<ServiceCore> core)
    : persistence_(persistence),
      pools_(std::make_shared<PoolMap<SqlitePool>>()),
      duckdb_(persistence, s3, core),
      s3_(std::move(s3)),
      core_(std::move(core)) {}

// The store made here only supplies the root directory; with_store builds the one that the manager
// keeps.
Result<SqliteManager> SqliteManager::with_s3(std::shared_ptr<ObjectStorage> s3, asio::any_io_executor executor) {
  auto store = SqlitePersistenceManager::create();
  if (!store) return std::unexpected(std::move(store).error());
  auto root = store->root();
  return with_store(std::move(root), std::move(s3), std::move(executor));
}

Result<SqliteManager> SqliteManager::with_store(fs::path root, std::shared_ptr<ObjectStorage> s3,
                                                asio::any_io_executor executor, PoolSettings settings) {
  auto store = SqlitePersistenceManager::at(std::move(root));
  if (!store) return std::unexpected(std::move(store).error());
  auto core = std::make_shared<ServiceCore>();
  // Up to 8 batches per database run at once; the threads mostly wait on the disk.
  core->blocking = std::make_shared<asio::thread_pool>(16);
  core->pool_settings = settings;
  SqliteManager manager(std::make_shared<const SqlitePersistenceManager>(std::move(*store)), std::move(s3),
                        std::move(core));
  // Started only with storage configured, since snapshot refuses without it. The job gets a copy
  // of the manager that shares its state, so the object returned below may be moved freely.
  if (manager.s3_) manager.spawn_snapshot_job(std::move(executor));
  return manager;
}

// Works from the id alone and does not read the record, so the choice of engine has to be made
// before this call.
asio::awaitable<Result<std::shared_ptr<SqlitePool>>> SqliteManager::get_or_open_pool(std::string id) {
  const fs::path path = persistence_->db_path(id);
  co_return co_await lookup_or_open(*pools_, core_, id, path, fmt::format("sqlite db: {}", id), initialize_sqlite_pool);
}

asio::awaitable<Result<void>> SqliteManager::create(SqliteMetadata record) {
  auto locks = core_->locks_for(record.id);
  // Held alone so that no batch, snapshot or restore of the same id meets a half-made database.
  // create_file and open_into count on this and do not take the lock themselves.
  auto alone = co_await locks->operation.write();
  CO_TRY(persistence_->save_metadata(record));
  if (record.engine == kEngineDuckdb) co_return co_await duckdb_.create_file(record.id);
  if (record.engine != kEngineSqlite)
    co_return std::unexpected(AppError::invalid_request(fmt::format("unknown engine: {}", record.engine)));
  const fs::path path = persistence_->db_path(record.id);
  // Goes straight to open_into, because lookup_or_open would refuse a file that does not exist
  // yet.
  CO_TRY(co_await open_into(*pools_, core_, record.id, path, initialize_sqlite_pool));
  spdlog::info("Created sqlite database id={} at {}", record.id, path.string());
  co_return ok();
}

asio::awaitable<Result<ExecResponse>> SqliteManager::exec_sql(std::string id, std::vector<SqlStatement> statements,
                                                              std::optional<TxMode> mode,
                                                              std::optional<std::uint64_t> max_rows,
                                                              std::shared_ptr<BatchCancel> cancel) {
  auto locks = core_->locks_for(id);
  // Shared, so batches of one database run side by side on different pool connections while
  // create, remove and restore wait for them to end.
  auto shared = co_await locks->operation.read();
  CO_TRY_ASSIGN(pool, co_await get_or_open_pool(id));
  co_return co_await exec_on(pool, core_, statements, mode, max_rows, "sqlite", run_statements, interrupt_sqlite,
                             cancel.get());
}

Result<std::vector<SqliteMetadata>> SqliteManager::list() const {
  auto ids = persistence_->list_ids();
  if (!ids) return std::unexpected(std::move(ids).error());
  std::vector<SqliteMetadata> out;
  for (const auto& id : *ids) {
    // One unreadable record is logged and skipped so that it does not hide the others; only a
    // failure to list the ids fails the call.
    auto record = persistence_->load_metadata(id);
    if (!record) {
      spdlog::warn("Skipping sqlite db {} with bad metadata: {}", id, record.error().message());
      continue;
    }
    out.push_back(std::move(*record));
  }
  return out;
}

asio::awaitable<Result<void>> SqliteManager::remove(std::string id) {
  auto locks = core_->locks_for(id);
  auto alone = co_await locks->operation.write();
  // The engine is not looked up; both maps are asked, and an id without a pool there changes
  // nothing. Holding the lock alone means that no batch has a connection checked out at this
  // point.
  co_await take(*pools_, id);
  co_await duckdb_.drop_pool(id);
  co_return persistence_->remove(id);
}

asio::awaitable<Result<std::string>> SqliteManager::snapshot(std::string id) {
  if (!s3_) co_return std::unexpected(AppError::s3_config_error("S3 storage is not configured; cannot snapshot database"));
  // Read without a lock, just to choose the engine and the account for the DuckDB key; the record
  // that gets saved is loaded again below.
  CO_TRY_ASSIGN(first, persistence_->load_metadata(id));
  auto locks = core_->locks_for(id);
  if (first.engine == kEngineDuckdb) {
    // This call takes the snapshot and operation locks itself, so neither may be held here yet.
    CO_TRY_ASSIGN(made, co_await duckdb_.snapshot(id, first.account_id));
    auto shared = co_await locks->operation.read();
    // Loaded afresh because the upload ran without the operation lock: a restore may have changed
    // the record since, and saving `first` would undo that. If the database was removed meanwhile,
    // the load fails and nothing is written.
    CO_TRY_ASSIGN(record, persistence_->load_metadata(id));
    record.snapshot_s3_key = made;
    record.updated_at = utc_now();
    CO_TRY(persistence_->save_metadata(record));
    co_return made;
  }
  // Snapshot lock first, then the operation lock, as the DuckDB side takes them.
  auto one_at_a_time = co_await locks->snapshot.write();
  // Sharing is enough here: VACUUM INTO reads one consistent state while other batches go on. It
  // is kept through the upload and the save, so a restore or removal waits until the record is
  // written.
  auto shared = co_await locks->operation.read();
  CO_TRY_ASSIGN(record, persistence_->load_metadata(id));
  CO_TRY_ASSIGN(made, co_await snapshot_sqlite(id, record));
  record.snapshot_s3_key = made;
  record.updated_at = utc_now();
  CO_TRY(persistence_->save_metadata(record));
  co_return made;
}

// Expects the caller to hold the snapshot lock, since both temporary files have fixed names, and
// the operation lock at least shared.
asio::awaitable<Result<std::string>> SqliteManager::snapshot_sqlite(std::string id, SqliteMetadata record) {
  CO_TRY_ASSIGN(pool, co_await get_or_open_pool(id));
  const fs::path dir = persistence_->db_dir(id);
  const fs::path tmp = dir / ".snapshot.tmp", gz = dir / ".snapshot.gz";
  // VACUUM INTO refuses a target that already has content, so a file left by an interrupted run
  // has to go first.
  remove_quietly(tmp);
  {
    // The inner block ends the lease before the upload, so a slow transfer does not keep a
    // connection from client batches.
    auto lease = co_await pool->checkout();
    if (!lease) co_return std::unexpected(AppError::internal_error(fmt::format("sqlite pool get failed: {}", lease.error())));
    CO_TRY(co_await on_blocking<void>(
        *core_->blocking,
        [&]() -> Result<void> {
          if (auto p = lease->prepare(); !p)
            return std::unexpected(AppError::internal_error(fmt::format("sqlite pool get failed: {}", p.error())));
          // A copy cut short (a full disk) would hold its space until the next snapshot.
          if (auto v = vacuum_into(**lease, tmp); !v) {
            remove_quietly(tmp);
            return std::unexpected(AppError::invalid_request(fmt::format("sqlite error: {}", v.error())));
          }
          auto z = gzip_file(tmp, gz);
          if (!z) {
            remove_quietly(gz);
            remove_quietly(tmp);
            return std::unexpected(gzip_error(z.error(), "Failed to read snapshot file", tmp));
          }
          // Only the packed copy is needed from here on, and the unpacked one can be as large as
          // the database.
          remove_quietly(tmp);
          return ok();
        },
        "blocking task failed"));
  }
  std::string key = sqlite_snapshot_key_for(record.account_id, id);
  auto up = co_await s3_->upload_from_file(key, gz);
  remove_quietly(gz);
  if (!up) co_return std::unexpected(std::move(up).error());
  co_return key;
}

// Works for an id that has no record yet: restore_into makes the directory and a record is written
// at the end. The record is touched only after the file is in place, so a failed restore does not
// point it at the new snapshot.
asio::awaitable<Result<void>> SqliteManager::restore(std::string id, std::string snapshot_key,
                                                     std::optional<std::string> wal_s3_prefix) {
  // The id becomes part of file paths below, so it is checked before anything else.
  CO_TRY(validate_id(id));
  auto locks = core_->locks_for(id);
  auto alone = co_await locks->operation.write();
  // Only a missing record chooses SQLite by default; an unreadable one is not overwritten.
  auto existing = persistence_->load_metadata(id);
  if (!existing && existing.error().kind() != AppError::Kind::SandboxNotFound)
    co_return std::unexpected(std::move(existing).error());
  const std::string engine = existing ? existing->engine : default_engine();
  if (engine == kEngineDuckdb) {
    CO_TRY(co_await duckdb_.restore(id, snapshot_key));
  } else {
    CO_TRY(co_await restore_sqlite(id, snapshot_key));
  }
  const UtcTime now = utc_now();
  // Loaded again after the file work, still under the same lock, and used as the base so that the
  // fields not set here keep their values.
  auto record = persistence_->load_metadata(id);
  SqliteMetadata updated;
  if (record) {
    updated = std::move(*record);
    updated.snapshot_s3_key = snapshot_key;
    // An existing record keeps its prefix when the caller gives none; a new record below takes the
    // argument as it is, present or not.
    if (wal_s3_prefix) updated.wal_s3_prefix = wal_s3_prefix;
    updated.updated_at = now;
  } else {
    updated.id = id;
    // No name is known for a database that had no record, so the id stands in for it.
    updated.name = id;
    // Matches the branch taken above: whatever was not restored as DuckDB went through
    // restore_sqlite.
    updated.engine = engine == kEngineDuckdb ? std::string(kEngineDuckdb) : std::string(kEngineSqlite);
    updated.snapshot_s3_key = snapshot_key;
    updated.wal_s3_prefix = wal_s3_prefix;
    updated.created_at = now;
    updated.updated_at = now;
  }
  co_return persistence_->save_metadata(updated);
}

// Relies on restore holding the operation lock alone. The two suffixes are SQLite's write-ahead
// log and its shared-memory index, which belong to the old file and must not meet the new one.
asio::awaitable<Result<void>> SqliteManager::restore_sqlite(std::string id, std::string snapshot_key) {
  if (!s3_)
    co_return std::unexpected(AppError::s3_config_error("S3 storage is not configured; cannot restore sqlite database"));
  RestorePlan plan{"sqlite",
                   persistence_->db_dir(id),
                   persistence_->db_path(id),
                   persistence_->db_dir(id) / ".restore.sqlite3",
                   {"-wal", "-shm"},
                   "Failed to create sqlite db directory {}: {}",
                   "Failed to remove stale db file {}: {}",
                   "Failed to install restored db at {}: {}"};
  co_return co_await restore_into(*pools_, core_, *s3_, id, snapshot_key, plan, check_sqlite_file,
                                  initialize_sqlite_pool);
}

// Reads the interval from the environment once, when the job starts, so a later change of the
// variable has no effect on a running job.
void SqliteManager::spawn_snapshot_job(asio::any_io_executor executor) const {
  const auto interval = snapshot_interval_from(utils::env_text("SQLITE_SNAPSHOT_INTERVAL_SECS"));
  spawn_snapshot_job(std::move(executor), std::chrono::duration_cast<milliseconds>(interval));
}

// Passing *this copies the manager into the coroutine, so the job does not depend on this object's
// lifetime. An exception that escapes the job is logged and ends it; nothing here starts it again.
void SqliteManager::spawn_snapshot_job(asio::any_io_executor executor, milliseconds interval) const {
  asio::co_spawn(executor, snapshot_job(*this, interval),
                 [](std::exception_ptr e) { log_task_failure(e, "Periodic sqlite snapshot job"); });
}

// Snapshots one database after another, which keeps at most one periodic copy and upload going at
// a time. The ids are listed once per pass, so a database created meanwhile may wait for the next
// one.
asio::awaitable<Result<void>> SqliteManager::run_periodic_snapshots() {
  CO_TRY_ASSIGN(ids, persistence_->list_ids());
  for (const auto& id : ids) {
    auto made = co_await snapshot(id);
    // A failed snapshot, such as one of a database removed since the listing, is logged and the
    // pass moves on; only a failed listing makes the pass itself an error.
    if (made) {
      spdlog::info("Periodic snapshot of {} -> {}", id, *made);
    } else {
      spdlog::warn("Periodic snapshot of {} failed: {}", id, made.error().message());
    }
  }
  co_return ok();
}

}  // namespace kel_ctrl::sqlite
