#pragma once
// SQLite connections of the hosted databases, locked down for client SQL, and the batch runner.
// Everything here blocks: call it on a blocking thread.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "result.hpp"
#include "sqlite/batch.hpp"

struct sqlite3;

namespace kel_ctrl::sqlite {

// One connection (opened read-write, create, URI names, no mutex: one thread at a time).
// Client statements meet an authorizer that refuses ATTACH of a file, DETACH and the pragmas
// that set process-wide paths; DEFENSIVE is on, TRUSTED_SCHEMA off, extension loading off.
class SqliteConnection {
 public:
  SqliteConnection() = default;
  SqliteConnection(SqliteConnection&&) noexcept;
  SqliteConnection& operator=(SqliteConnection&&) noexcept;
  ~SqliteConnection();

  sqlite3* handle() const { return db_; }
  // The daemon's own statements (its VACUUM INTO) pass the authorizer while `trusted` is held.
  class Trusted {
   public:
    explicit Trusted(SqliteConnection& c) : c_(c) { c_.guard_->trusted = true; }
    ~Trusted() { c_.guard_->trusted = false; }
    Trusted(const Trusted&) = delete;
    Trusted& operator=(const Trusted&) = delete;

   private:
    SqliteConnection& c_;
  };

  struct Guard {
    bool trusted = false;
  };

 private:
  friend std::expected<SqliteConnection, std::string> open_sqlite_connection(const std::filesystem::path& path);
  sqlite3* db_ = nullptr;
  std::unique_ptr<Guard> guard_;
};

// Opens with the flags 0x8046, extended result codes, busy timeout 5000 ms, foreign keys on,
// synchronous NORMAL and the lock-down above.
std::expected<SqliteConnection, std::string> open_sqlite_connection(const std::filesystem::path& path);
// The pool's check before a hand-out.
bool sqlite_connection_ok(SqliteConnection& c);

// Runs `sql` (all of it) on the connection; the engine's message on failure.
std::expected<void, std::string> sqlite_exec(SqliteConnection& c, const char* sql);

// One argument for SQLite; arrays and objects refuse with InvalidRequest.
Result<SqlArg> json_to_sql_value(const codec::Node& value);

// The batch on one connection: each text's first statement, arguments bound by position, rows
// capped at `cap`; with a mode, one transaction rolled back on any failure. A called-off batch
// (`cancel`) stops at its next step with "sqlite error: interrupted".
Result<std::vector<StatementResult>> run_statements(SqliteConnection& c, const std::vector<SqlStatement>& statements,
                                                    std::optional<TxMode> mode, std::size_t cap,
                                                    const BatchCancel* cancel = nullptr);
// Stops the statement running on `c` now; safe from another thread while `c` stays open.
void interrupt_sqlite(SqliteConnection& c);

// "VACUUM INTO ?1" with `target` bound: the daemon's own consistent copy of the database.
std::expected<void, std::string> vacuum_into(SqliteConnection& c, const std::filesystem::path& target);

// PRAGMA quick_check on the file opened alone: empty when "ok", else the reason.
std::optional<std::string> sqlite_quick_check(const std::filesystem::path& path);

}  // namespace kel_ctrl::sqlite
