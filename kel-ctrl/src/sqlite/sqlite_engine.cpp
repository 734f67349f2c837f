/*
 * Opens SQLite connections, runs client batches on them, and makes and checks whole-file copies. A
 * connection from open_sqlite_connection carries an authorizer that reads its heap-held Guard, so
 * the two move and end together. run_statements puts an optional transaction around run_one, which
 * compiles a text, converts and binds its JSON arguments, and writes its rows as JSON up to a cap.
 * A call-off reaches a batch through sqlite3_interrupt from another thread and through a flag
 * polled while it runs. vacuum_into lifts the authorizer for its own statement, and
 * sqlite_quick_check works on a separate handle of its own.
 */
#include "sqlite/sqlite_engine.hpp"

#include <sqlite3.h>
#include <strings.h>

#include <mutex>

#include <fmt/format.h>

namespace kel_ctrl::sqlite {
namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
// 0x2 (read-write) + 0x4 (create) + 0x40 (URI names) + 0x8000 (no mutex) = 0x8046; an edit that
// changes the set stops the build here.
static_assert(kOpenFlags == 0x8046);

// Before the library's first use: its memory statistics take one process-wide mutex on every
// allocation, which serialises concurrent statements of all databases.
void configure_library_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // This setting is accepted only while the library is uninitialised, so it has to come before
    // sqlite3_initialize and before the first open. That is why both functions that open a file
    // call this one first.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_initialize();
  });
}

struct StmtCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

// Client SQL must not reach files outside its database or change where the process writes.
int authorize(void* user, int action, const char* a1, const char*, const char*, const char*) {
  // `user` is the Guard registered in open_sqlite_connection. SQLite calls back while it compiles
  // a statement, and SQLITE_DENY makes that compile fail.
  const auto* guard = static_cast<const SqliteConnection::Guard*>(user);
  if (guard->trusted) return SQLITE_OK;
  switch (action) {
    case SQLITE_ATTACH:
      // A plain VACUUM attaches a private temporary database under the empty name.
      return (a1 && *a1) ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_DETACH: return SQLITE_DENY;
    case SQLITE_PRAGMA:
      if (a1 && (::strcasecmp(a1, "temp_store_directory") == 0 || ::strcasecmp(a1, "data_store_directory") == 0))
        return SQLITE_DENY;
      return SQLITE_OK;
    default: return SQLITE_OK;
  }
}

AppError sql_error(std::string_view text) { return AppError::invalid_request(fmt::format("sqlite error: {}", text)); }

const char* begin_sql(TxMode m) {
  switch (m) {
    case TxMode::Deferred: return "BEGIN DEFERRED";
    case TxMode::Immediate: return "BEGIN IMMEDIATE";
    case TxMode::Exclusive: return "BEGIN EXCLUSIVE";
  }
  return "BEGIN";
}

void write_column(JsonRows& rows, sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER: return rows.integer(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT: return rows.real(sqlite3_column_double(st, i));
    case SQLITE_TEXT: {
      // The pointer is fetched before the length: sqlite3_column_text may convert the value, and
      // sqlite3_column_bytes then gives the size of the converted form.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      return rows.text(std::string_view(p ? p : "", p ? static_cast<std::size_t>(sqlite3_column_bytes(st, i)) : 0));
    }
    case SQLITE_BLOB: {
      // A zero-length blob arrives as a null pointer with size 0.
      const void* p = sqlite3_column_blob(st, i);
      return rows.blob(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
    }
    default: return rows.null();
  }
}

int bind(sqlite3_stmt* st, int index, const SqlArg& a) {
  switch (a.kind) {
    case SqlArg::Kind::Null: return sqlite3_bind_null(st, index);
    case SqlArg::Kind::Bool: return sqlite3_bind_int64(st, index, a.boolean ? 1 : 0);
    case SqlArg::Kind::Integer: return sqlite3_bind_int64(st, index, a.integer);
    case SqlArg::Kind::Real: return sqlite3_bind_double(st, index, a.real);
    case SqlArg::Kind::Text:
      // SQLITE_TRANSIENT makes SQLite copy the text, so the binding does not depend on how long
      // `a` lives.
      return sqlite3_bind_text64(st, index, a.text.data(), a.text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  return SQLITE_MISUSE;
}

// Whether the statement has result columns decides its path: with columns its rows are collected,
// without them it is stepped once to the end and the connection's change counters are read.
Result<StatementResult> run_one(SqliteConnection& c, const SqlStatement& s, std::size_t cap) {
  sqlite3* db = c.handle();
  sqlite3_stmt* raw = nullptr;
  // Only the text's first statement is compiled; the tail is ignored.
  if (sqlite3_prepare_v2(db, s.sql.data(), static_cast<int>(s.sql.size()), &raw, nullptr) != SQLITE_OK)
    return std::unexpected(sql_error(sqlite3_errmsg(db)));
  Stmt st(raw);

  std::vector<SqlArg> args;
  args.reserve(s.args.size());
  for (const auto& a : s.args) {
    auto v = json_to_sql_value(a);
    if (!v) return std::unexpected(std::move(v).error());
    args.push_back(std::move(*v));
  }
  // A text holding nothing but a comment compiles to no statement, so `st` can be null here; it
  // then needs 0 arguments and has 0 columns.
  const int needed = st ? sqlite3_bind_parameter_count(st.get()) : 0;
  // SQLite would quietly treat an unbound parameter as NULL, so a count that differs is refused
  // instead.
  if (static_cast<std::size_t>(needed) != args.size()) {
    return std::unexpected(
        sql_error(fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", args.size(), needed)));
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    // SQLite numbers parameters from 1, so args[0] goes to index 1.
    if (bind(st.get(), static_cast<int>(i + 1), args[i]) != SQLITE_OK) return std::unexpected(sql_error(sqlite3_errmsg(db)));
  }

  StatementResult out;
  const int ncols = st ? sqlite3_column_count(st.get()) : 0;
  if (ncols > 0) {
    for (int i = 0; i < ncols; ++i) {
      const char* name = sqlite3_column_name(st.get(), i);
      out.columns.emplace_back(name ? name : "");
    }
    for (;;) {
      const int rc = sqlite3_step(st.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return std::unexpected(sql_error(sqlite3_errmsg(db)));
      // The row after the cap is stepped only to learn that there is one.
      if (out.rows.size() >= cap) {
        // With a cap of 2 and three rows, the third step lands here and two rows are returned;
        // with exactly two rows the third step gives SQLITE_DONE and the flag stays unset.
        out.truncated = true;
        break;
      }
      out.rows.begin_row();
      for (int i = 0; i < ncols; ++i) write_column(out.rows, st.get(), i);
      out.rows.end_row();
    }
    return out;
  }

  if (st) {
    const int rc = sqlite3_step(st.get());
    if (rc == SQLITE_ROW) return std::unexpected(sql_error("Execute returned results - did you mean to call query?"));
    if (rc != SQLITE_DONE) return std::unexpected(sql_error(sqlite3_errmsg(db)));
  }
  out.rows_affected = static_cast<std::uint64_t>(sqlite3_changes64(db));
  const auto rowid = sqlite3_last_insert_rowid(db);
  if (rowid != 0) out.last_insert_rowid = rowid;
  return out;
}

}  // namespace

SqliteConnection::SqliteConnection(SqliteConnection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), guard_(std::move(o.guard_)) {}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& o) noexcept {
  if (this != &o) {
    // Closed while the old guard_ still exists, because the authorizer registered on this handle
    // points to it.
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
    guard_ = std::move(o.guard_);
  }
  return *this;
}

// The body runs before the members are destroyed, so here too the guard outlives the handle.
SqliteConnection::~SqliteConnection() {
  if (db_) sqlite3_close_v2(db_);
}

std::expected<SqliteConnection, std::string> open_sqlite_connection(const std::filesystem::path& path) {
  configure_library_once();
  SqliteConnection c;
  // Kept on the heap so that the address handed to sqlite3_set_authorizer stays valid when the
  // connection object is moved.
  c.guard_ = std::make_unique<SqliteConnection::Guard>();
  const int rc = sqlite3_open_v2(path.c_str(), &c.db_, kOpenFlags, nullptr);
  // A failed open can still leave a handle, which the destructor of `c` closes; without a handle
  // the text comes from the result code alone.
  if (rc != SQLITE_OK) return std::unexpected(std::string(c.db_ ? sqlite3_errmsg(c.db_) : sqlite3_errstr(rc)));
  sqlite3_extended_result_codes(c.db_, 1);
  sqlite3_busy_timeout(c.db_, 5000);
  int unused = 0;
  sqlite3_db_config(c.db_, SQLITE_DBCONFIG_DEFENSIVE, 1, &unused);
  sqlite3_db_config(c.db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &unused);
  sqlite3_db_config(c.db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, &unused);
  // Every connection, not just the first: NORMAL is safe in WAL mode and much faster.
  if (auto r = sqlite_exec(c, "PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL"); !r)
    return std::unexpected(std::move(r).error());
  sqlite3_set_authorizer(c.db_, authorize, c.guard_.get());
  return c;
}

// A connection that a client's own BEGIN left inside a transaction is not handed out again.
bool sqlite_connection_ok(SqliteConnection& c) {
  // A moved-from connection has a null handle and fails before SQLite is called. Autocommit is
  // non-zero while no transaction is open.
  return c.handle() && sqlite3_exec(c.handle(), "", nullptr, nullptr, nullptr) == SQLITE_OK &&
         sqlite3_get_autocommit(c.handle()) != 0;
}

std::expected<void, std::string> sqlite_exec(SqliteConnection& c, const char* sql) {
  char* err = nullptr;
  // The statements run in order until one fails; what the earlier ones did is not undone here.
  if (sqlite3_exec(c.handle(), sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string text = err ? err : sqlite3_errmsg(c.handle());
    // The message comes from SQLite's allocator, so it is copied and then freed with sqlite3_free,
    // which accepts null.
    sqlite3_free(err);
    return std::unexpected(std::move(text));
  }
  return {};
}

Result<SqlArg> json_to_sql_value(const codec::Node& value) {
  auto a = to_sql_arg(value);
  if (!a) {
    return std::unexpected(AppError::invalid_request(
        "sqlite args must be primitive (null/bool/number/string); pass JSON.stringify(...) for arrays/objects"));
  }
  return std::move(*a);
}

void interrupt_sqlite(SqliteConnection& c) { sqlite3_interrupt(c.handle()); }

Result<std::vector<StatementResult>> run_statements(SqliteConnection& c, const std::vector<SqlStatement>& statements,
                                                    std::optional<TxMode> mode, std::size_t cap,
                                                    const BatchCancel* cancel) {
  // The progress check also catches a call-off that came between two statements, which
  // sqlite3_interrupt alone would let pass.
  struct Progress {
    sqlite3* db;
    // Runs on every return path, so a connection that goes back to its pool keeps no callback
    // pointing at a BatchCancel that may be gone.
    ~Progress() {
      if (db) sqlite3_progress_handler(db, 0, nullptr, nullptr);
    }
  } progress{cancel ? c.handle() : nullptr};
  if (cancel) {
    // Polled about every 1000 virtual machine instructions; a return of 1 makes the running
    // statement fail with SQLITE_INTERRUPT, whose text is "interrupted".
    sqlite3_progress_handler(
        c.handle(), 1000, [](void* p) { return static_cast<const BatchCancel*>(p)->cancelled() ? 1 : 0; },
        const_cast<BatchCancel*>(cancel));
  }
  if (mode) {
    if (auto r = sqlite_exec(c, begin_sql(*mode)); !r) return std::unexpected(sql_error(r.error()));
  }
  std::vector<StatementResult> results;
  results.reserve(statements.size());
  for (const auto& s : statements) {
    // The text matches that of an interrupted statement, so the caller sees one message whether
    // the call-off came during a statement or between two.
    auto r = cancel && cancel->cancelled() ? Result<StatementResult>(std::unexpected(sql_error("interrupted")))
                                           : run_one(c, s, cap);
    if (!r) {
      // The result is ignored because some errors, such as a full disk, can make SQLite roll back
      // by itself, and the statement's error is the one to report. Without a mode, autocommitted
      // changes of earlier statements stay although their results are dropped.
      if (mode) (void)sqlite_exec(c, "ROLLBACK");
      return std::unexpected(std::move(r).error());
    }
    results.push_back(std::move(*r));
  }
  if (mode) {
    // COMMIT can fail and leave the transaction open, for example on a deferred foreign key, so a
    // ROLLBACK has to follow.
    if (auto r = sqlite_exec(c, "COMMIT"); !r) {
      (void)sqlite_exec(c, "ROLLBACK");
      return std::unexpected(sql_error(r.error()));
    }
  }
  return results;
}

std::expected<void, std::string> vacuum_into(SqliteConnection& c, const std::filesystem::path& target) {
  // Held through the step and not just the compile: VACUUM INTO attaches the target by name while
  // it runs, and the authorizer is asked then.
  SqliteConnection::Trusted trusted(c);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(c.handle(), "VACUUM INTO ?1", -1, &raw, nullptr) != SQLITE_OK)
    return std::unexpected(std::string(sqlite3_errmsg(c.handle())));
  Stmt st(raw);
  const std::string name = target.string();
  sqlite3_bind_text64(st.get(), 1, name.data(), name.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  const int rc = sqlite3_step(st.get());
  if (rc == SQLITE_ROW) return std::unexpected(std::string("Execute returned results - did you mean to call query?"));
  if (rc != SQLITE_DONE) return std::unexpected(std::string(sqlite3_errmsg(c.handle())));
  return {};
}

std::optional<std::string> sqlite_quick_check(const std::filesystem::path& path) {
  configure_library_once();
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file is an error; with it, a new empty database would be
  // made and pass the check.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::string why = db ? sqlite3_errmsg(db) : "cannot open";
    // SQLite wants the handle closed after a failed open too; `why` already holds a copy of the
    // message.
    sqlite3_close_v2(db);
    return why;
  }
  std::optional<std::string> verdict = std::string("no answer from quick_check");
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr) != SQLITE_OK) {
    verdict = sqlite3_errmsg(db);
  } else {
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      // A sound file answers with the single row "ok". Otherwise the first row names a problem and
      // becomes the reason.
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      std::string first = t ? t : "";
      verdict = first == "ok" ? std::nullopt : std::optional<std::string>(first);
    } else {
      verdict = sqlite3_errmsg(db);
    }
  }
  // The statement goes before its connection; after a failed compile `st` is null, which
  // sqlite3_finalize accepts.
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
  return verdict;
}

}  // namespace kel_ctrl::sqlite
