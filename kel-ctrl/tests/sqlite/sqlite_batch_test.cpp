// Statement batches on both engines through the service (pools, caps, transactions, value
// forms), the lock-down of client SQL, the pool's waiting and sweeping, and gzip files.
#include <sqlite3.h>

#include <array>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "codec/reader.hpp"
#include "sqlite/gzip_file.hpp"
#include "sqlite/sqlite_manager.hpp"
#include "support/run_awaitable.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::sqlite {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Runs statement batches on both engines through the service and compares the JSON answers as
// text, then tests the pool, the gzip helpers, and snapshots and restores under load by
// themselves. In the fixture, a request body is parsed as a client would send it, passed to the
// engine's exec_sql, and cut down to the part that does not depend on timing. Statements within a
// test share one database, so the order of many cases matters: later answers depend on rows and
// counts left by earlier ones. The load test brings its own in-memory object storage, since the
// fixture's service has none.
class BatchTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order: the service goes first, while the context it runs on
  // and the folder holding its files still exist.
  test::TempDir tmp;
  boost::asio::io_context io;
  std::optional<SqliteManager> service;

  void SetUp() override {
    auto made = SqliteManager::with_store(tmp.path() / "sqlite", nullptr, io.get_executor());
    ASSERT_TRUE(made) << made.error().message();
    service.emplace(std::move(*made));
  }

  void create(const std::string& id, const std::string& engine) {
    SqliteMetadata m;
    m.id = id;
    m.name = id;
    m.engine = engine;
    m.created_at = m.updated_at = utc_now();
    auto r = test::run_awaitable(io, service->create(m));
    ASSERT_TRUE(r) << r.error().message();
  }

  // The batch's JSON answer without elapsed_ms, or "ERR <display text>".
  std::string run(const std::string& id, const std::string& engine, std::string_view body) {
    // A body that does not parse gets its own prefix, so a mistake in a test's JSON cannot pass
    // for an error from the engine.
    auto req = codec::read_json<ExecRequest>(body);
    if (!req) return "BAD BODY " + req.error().detail();
    auto answer = engine == "duckdb"
                      ? test::run_awaitable(io, service->duckdb().exec_sql(id, std::move(req->statements),
                                                                             req->transaction, req->max_rows))
                      : test::run_awaitable(
                            io, service->exec_sql(id, std::move(req->statements), req->transaction, req->max_rows));
    if (!answer) return "ERR " + answer.error().message();
    answer->elapsed_ms = 0;
    std::string text = to_json_text(*answer);
    // The cut also drops the closing brace of the whole answer, which is why the text built by res
    // ends without one.
    return text.substr(0, text.rfind(",\"elapsed_ms\""));
  }

  std::string one(const std::string& id, const std::string& engine, const std::string& sql,
                  const std::string& args = "[]") {
    // The SQL goes through a JSON dump, so quotes and backslashes in it survive; args must already
    // be JSON text.
    return run(id, engine, R"({"statements":[{"sql":)" + nlohmann::json(sql).dump() + R"(,"args":)" + args + "}]}");
  }
};

std::string res(std::string_view columns, std::string_view rows, int affected, std::string_view rowid,
                bool truncated = false) {
  // Doubled braces print as one. The truncated member appears only when it is true, so a complete
  // result has no such member.
  return fmt::format(R"({{"results":[{{"columns":{},"rows":{},"rows_affected":{},"last_insert_rowid":{}{}}}])", columns,
                     rows, affected, rowid, truncated ? R"(,"truncated":true)" : "");
}

TEST_F(BatchTest, SqliteStatementsAndValues) {
  create("s", "sqlite");
  struct Case {
    std::string sql, args, want;
  };
  // Run in order on one database. A statement that returns columns reports 0 and null, even an
  // INSERT with RETURNING, while its counts show up on the next statement without columns: CREATE
  // TABLE u answers 1 and 2. Only the first of two statements in one text runs. The argument
  // 9223372036854775808 is one past the signed 64-bit range and so arrives as a real.
  const std::vector<Case> cases = {
      {"CREATE TABLE t(a INTEGER PRIMARY KEY, b)", "[]", res("[]", "[]", 0, "null")},
      {"INSERT INTO t(b) VALUES (?)", R"~(["x"])~", res("[]", "[]", 1, "1")},
      {"INSERT INTO t(b) VALUES (?) RETURNING a", "[7]", res(R"~(["a"])~", "[[2]]", 0, "null")},
      // A statement that changes nothing reports the connection's last counts.
      {"CREATE TABLE u(x)", "[]", res("[]", "[]", 1, "2")},
      {"SELECT typeof(?), typeof(?), typeof(?), typeof(?), typeof(?), typeof(?), typeof(?), typeof(?)",
       R"~([null, true, 1, 1.5, "s", 1.0, 1e2, 9223372036854775808])~",
       res(R"~(["typeof(?)","typeof(?)","typeof(?)","typeof(?)","typeof(?)","typeof(?)","typeof(?)","typeof(?)"])~",
           R"~([["null","integer","integer","real","text","real","real","real"]])~", 0, "null")},
      {"SELECT x'0102' AS b, 1e999 AS inf, 2.0 AS d, 'é' AS t", "[]",
       res(R"~(["b","inf","d","t"])~", R"~([[{"$blob":"AQI="},null,2.0,"é"]])~", 0, "null")},
      {"SELECT 1; SELECT 2", "[]", res(R"~(["1"])~", "[[1]]", 0, "null")},
      {"SELECT ?", "[1, 2]", "ERR Invalid request: sqlite error: Wrong number of parameters passed to query. Got 2, needed 1"},
      {"SELECT ?", "[[1]]",
       "ERR Invalid request: sqlite args must be primitive (null/bool/number/string); pass JSON.stringify(...) for "
       "arrays/objects"},
      {"SELECT * FROM missing", "[]", "ERR Invalid request: sqlite error: no such table: missing"},
      {"PRAGMA user_version = 3", "[]", res("[]", "[]", 1, "2")},
  };
  for (const auto& c : cases) EXPECT_EQ(one("s", "sqlite", c.sql, c.args), c.want) << c.sql;
}

TEST_F(BatchTest, RowCapAndTransactions) {
  for (auto engine : {"sqlite", "duckdb"}) {
    SCOPED_TRACE(engine);
    const std::string id = std::string("cap-") + engine;
    create(id, engine);
    ASSERT_EQ(one(id, engine, "CREATE TABLE t(a INTEGER)"), res("[]", "[]", 0, "null"));
    // Only the count is compared, because last_insert_rowid differs between the engines.
    ASSERT_NE(one(id, engine, "INSERT INTO t VALUES (1), (2), (3)").find("\"rows_affected\":3"), std::string::npos);
    // Three rows with a cap of three is a complete result; the flag needs a row beyond the cap, as
    // in the next check.
    EXPECT_EQ(run(id, engine, R"~({"statements":[{"sql":"SELECT a FROM t ORDER BY a"}],"max_rows":3})~"),
              res(R"~(["a"])~", "[[1],[2],[3]]", 0, "null"));
    EXPECT_EQ(run(id, engine, R"~({"statements":[{"sql":"SELECT a FROM t ORDER BY a"}],"max_rows":2})~"),
              res(R"~(["a"])~", "[[1],[2]]", 0, "null", true));
    // A cap of 0 still returns one row, marked as truncated.
    EXPECT_EQ(run(id, engine, R"~({"statements":[{"sql":"SELECT a FROM t ORDER BY a"}],"max_rows":0})~"),
              res(R"~(["a"])~", "[[1]]", 0, "null", true));
    // A failing second statement with a mode leaves nothing; without one the first stays.
    EXPECT_TRUE(run(id, engine,
                    R"~({"statements":[{"sql":"INSERT INTO t VALUES (9)"},{"sql":"INSERT INTO nope VALUES (1)"}],)~"
                    R"~("transaction":"immediate"})~")
                    .starts_with("ERR Invalid request: "));
    // Here the second statement fails on its argument, an object, not on its SQL; the insert of 8
    // must be undone all the same.
    EXPECT_TRUE(run(id, engine, R"~({"statements":[{"sql":"INSERT INTO t VALUES (8)"},{"sql":"SELECT ?","args":[{}]}],)~"
                                R"~("transaction":"deferred"})~")
                    .starts_with("ERR Invalid request: "));
    // Still three rows, so neither the 9 nor the 8 stayed.
    EXPECT_EQ(one(id, engine, "SELECT count(*) AS n FROM t"), res(R"~(["n"])~", "[[3]]", 0, "null"));
    EXPECT_TRUE(run(id, engine, R"~({"statements":[{"sql":"INSERT INTO t VALUES (9)"},{"sql":"INSERT INTO nope VALUES (1)"}]})~")
                    .starts_with("ERR "));
    // Without a transaction the first insert is kept: 3 + 1 rows.
    EXPECT_EQ(one(id, engine, "SELECT count(*) AS n FROM t"), res(R"~(["n"])~", "[[4]]", 0, "null"));
    // A client's own BEGIN does not leak into the next batch on the same connection.
    ASSERT_FALSE(one(id, engine, "BEGIN").starts_with("ERR"));
    // Had the BEGIN above stayed open, starting an immediate transaction would fail as a nested
    // one.
    EXPECT_EQ(run(id, engine, R"({"statements":[{"sql":"SELECT 7 AS x"}],"transaction":"immediate"})"),
              res(R"(["x"])", "[[7]]", 0, "null"));
    EXPECT_EQ(run(id, engine, R"~({"statements":[]})~"),
              "ERR Invalid request: statements must contain at least one entry");
  }
  // A large result stops at the cap without reading the rest.
  create("big", "duckdb");
  // Only two of ten million rows are returned.
  EXPECT_EQ(run("big", "duckdb", R"~({"statements":[{"sql":"SELECT range AS r FROM range(10000000)"}],"max_rows":2})~"),
            res(R"~(["r"])~", "[[0],[1]]", 0, "null", true));
}

TEST_F(BatchTest, DuckdbStatementsAndValues) {
  // A change of library version fails here first, ahead of the value forms below.
  EXPECT_EQ(duckdb_version(), "v1.4.4");
  create("d", "duckdb");
  struct Case {
    std::string sql, args, want;
  };
  // Unlike on SQLite, a text with several statements runs to its end and answers with the last
  // one. Values without a plain JSON form come back as text: a HUGEINT as its digits, even a small
  // one like -5, a date as days since 1970 (January 11 is 10), a timestamp as microseconds (1
  // second is 1000000). Decimals are filled up to their scale, so -0.5 with two places reads
  // -0.50.
  const std::vector<Case> cases = {
      {"CREATE TABLE t(a INT); SELECT 42", "[]", res(R"~(["42"])~", "[[42]]", 0, "null")},
      {"INSERT INTO t VALUES (?), (?)", "[1, 2]", res("[]", "[]", 2, "null")},
      {"UPDATE t SET a = a + 1", "[]", res("[]", "[]", 2, "null")},
      {"SELECT 170141183460469231731687303715884105727::HUGEINT AS h, -5::HUGEINT AS n", "[]",
       res(R"~(["h","n"])~", R"~([["170141183460469231731687303715884105727","-5"]])~", 0, "null")},
      {"SELECT 12.34::DECIMAL(4,2) AS d, -0.5::DECIMAL(3,2) AS e, DATE '1970-01-11' AS day, [1, 2] AS l", "[]",
       res(R"~(["d","e","day","l"])~", R"~([["Decimal(12.34)","Decimal(-0.50)","Date32(10)","List([Int(1), Int(2)])"]])~",
           0, "null")},
      {"SELECT INTERVAL 1 MONTH + INTERVAL 2 DAY AS i, TIMESTAMP '1970-01-01 00:00:01' AS ts, TIME '00:00:02' AS tm",
       "[]",
       res(R"~(["i","ts","tm"])~",
           R"~([["Interval { months: 1, days: 2, nanos: 0 }","Timestamp(Microsecond, 1000000)","Time64(Microsecond, 2000000)"]])~",
           0, "null")},
      {"SELECT 'inf'::DOUBLE AS i, 2.0::DOUBLE AS d, 1.5::FLOAT AS f, '\\x01\\x02'::BLOB AS b, 200::UTINYINT AS u", "[]",
       res(R"~(["i","d","f","b","u"])~", R"~([[null,2.0,1.5,{"$blob":"AQI="},200]])~", 0, "null")},
      {"SELECT {'a': 1, 'b': 'x'} AS s, ['p', NULL] AS l", "[]",
       res(R"~(["s","l"])~", R"~([["Struct(OrderedMap([(\"a\", Int(1)), (\"b\", Text(\"x\"))]))","List([Text(\"p\"), Null])"]])~",
           0, "null")},
      {"SELECT typeof(?) AS a, typeof(?) AS b, typeof(?) AS c, typeof(?) AS d, typeof(?) AS e",
       R"~([true, 1, 1.0, "s", null])~",
       res(R"~(["a","b","c","d","e"])~", R"~([["BOOLEAN","BIGINT","DOUBLE","VARCHAR","\"NULL\""]])~", 0, "null")},
      {"SELECT ?", "[1, 2]", "ERR Invalid request: duckdb error: Wrong number of parameters passed to query. Got 2, needed 1"},
      {"SELECT ?", R"~([{"a":1}])~",
       "ERR Invalid request: duckdb args must be primitive (null/bool/number/string); pass JSON.stringify(...) for "
       "arrays/objects"},
  };
  for (const auto& c : cases) EXPECT_EQ(one("d", "duckdb", c.sql, c.args), c.want) << c.sql;
}

TEST_F(BatchTest, ClientSqlStaysInsideItsDatabase) {
  create("lock", "sqlite");
  create("dlock", "duckdb");
  // The targets lie in the temporary folder, so the check below can tell whether a refused
  // statement still created a file.
  const fs::path outside = tmp.path() / "outside.db", copy = tmp.path() / "copy.db", csv = tmp.path() / "x.csv";
  const std::vector<std::string> sqlite_refused = {
      "ATTACH '" + outside.string() + "' AS o",
      "VACUUM INTO '" + copy.string() + "'",
      "SELECT load_extension('" + (tmp.path() / "ext").string() + "')",
      "PRAGMA temp_store_directory = '" + tmp.path().string() + "'",
      "PRAGMA data_store_directory = '" + tmp.path().string() + "'",
      "DETACH main",
  };
  for (const auto& sql : sqlite_refused) {
    // Just the prefix is compared, since the rest of the message depends on the statement; it
    // shows that the engine refused it, not the check of the arguments.
    auto got = one("lock", "sqlite", sql);
    EXPECT_TRUE(got.starts_with("ERR Invalid request: sqlite error: ")) << sql << " -> " << got;
  }
  EXPECT_EQ(one("lock", "sqlite", "CREATE TABLE t(a)"), res("[]", "[]", 0, "null"));
  // Plain VACUUM remains allowed; the form that writes a second file is the one refused.
  EXPECT_EQ(one("lock", "sqlite", "VACUUM"), res("[]", "[]", 0, "null"));

  // The list includes an attempt to switch external access back on, which must fail like the
  // accesses themselves.
  const std::vector<std::string> duck_refused = {
      "SELECT * FROM read_csv('/etc/passwd')",
      "CREATE TABLE t AS SELECT 1 AS a; COPY t TO '" + csv.string() + "'",
      "SET enable_external_access = true",
      "ATTACH '" + outside.string() + "' AS o",
      "INSTALL httpfs",
  };
  for (const auto& sql : duck_refused) {
    auto got = one("dlock", "duckdb", sql);
    EXPECT_TRUE(got.starts_with("ERR Invalid request: duckdb error: ")) << sql << " -> " << got;
  }
  // Has to come before the daemon's own copy, which writes to one of these paths.
  for (const auto& p : {outside, copy, csv}) EXPECT_FALSE(fs::exists(p)) << p;

  // The daemon's own copy still runs on the same connections.
  auto pool = test::run_awaitable(io, service->get_or_open_pool("lock"));
  ASSERT_TRUE(pool);
  auto lease = (*pool)->try_checkout();
  ASSERT_TRUE(lease);
  EXPECT_TRUE(vacuum_into(**lease, copy));
  // The check returns a value only when it has something to report, so none means the copy is
  // sound.
  EXPECT_FALSE(sqlite_quick_check(copy).has_value());
}

// A batch whose client left is interrupted mid-statement (and starts no further statement); its
// connection is back in the pool at once and the database answers the next batch.
TEST_F(BatchTest, CalledOffBatchesLetTheirConnectionGo) {
  struct Case {
    std::string id, engine, heavy;
  };
  // Both queries need far longer than the 300 ms until the cancel: one counts to ten billion, the
  // other would pair 10^8 rows with 10^5. They could not finish first and make the batch succeed.
  const std::vector<Case> cases = {
      {"slow", "sqlite",
       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10000000000) SELECT count(*) FROM c"},
      {"dslow", "duckdb", "SELECT count(*) FROM range(100000000) a, range(100000) b WHERE a.range + b.range = 7"},
  };
  for (const auto& c : cases) {
    create(c.id, c.engine);
    // The first round cancels while the statement runs, the second before the batch begins. In the
    // second round the thread cancels once more, so a repeated or late cancel must do no harm.
    for (bool before_start : {false, true}) {
      auto cancel = std::make_shared<BatchCancel>();
      if (before_start) cancel->cancel();
      // A thread of its own is needed because this one is busy driving io. It holds its own share
      // of the cancel object, so the object lasts until the call is made.
      std::thread caller([cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel->cancel();
      });
      std::vector<SqlStatement> statements{{c.heavy, {}}, {"SELECT 1", {}}};
      auto answer = c.engine == "duckdb"
                        ? test::run_awaitable(io, service->duckdb().exec_sql(c.id, std::move(statements),
                                                                               TxMode::Deferred, std::nullopt, cancel))
                        : test::run_awaitable(io, service->exec_sql(c.id, std::move(statements), TxMode::Deferred,
                                                                    std::nullopt, cancel));
      // Joined before the assertions: a failing ASSERT returns at once, and destroying a thread
      // that is still joinable ends the process.
      caller.join();
      ASSERT_FALSE(answer) << c.engine;
      // The first letter is left out so that both Interrupt and interrupt match.
      EXPECT_NE(answer.error().message().find("nterrupt"), std::string::npos) << c.engine << ": " << answer.error().message();
    }
    // Shows that the cancel ended the batch and not the connection: the next statement runs
    // normally.
    EXPECT_EQ(one(c.id, c.engine, "SELECT 2 AS n"), res(R"(["n"])", "[[2]]", 0, "null"))
        << c.engine;
  }
  auto pool = test::run_awaitable(io, service->get_or_open_pool("slow"));
  ASSERT_TRUE(pool);
  // As many idle connections as the pool's size means that neither cancelled batch kept one.
  EXPECT_EQ((*pool)->idle_count(), (*pool)->settings().size);
  // Memory statistics are off (their global mutex would serialise concurrent statements).
  EXPECT_EQ(sqlite3_memory_used(), 0);
}

TEST(ConnectionPool, WaitsInOrderTimesOutAndSweeps) {
  boost::asio::io_context io;
  // Each connection is simply its number in opening order, so a later value shows whether it is
  // the same one or a replacement.
  int opened = 0;
  PoolSettings settings;
  settings.size = 1;
  settings.checkout_timeout = milliseconds(200);
  // With no lifetime at all, a connection is due for replacement as soon as it exists.
  settings.max_lifetime = milliseconds(0);
  using Pool = ConnectionPool<int>;
  auto pool = Pool::build(
      settings, [&]() -> std::expected<int, std::string> { return ++opened; }, [](int&) { return true; });
  ASSERT_TRUE(pool);
  auto first = test::run_awaitable(io, (*pool)->checkout());
  ASSERT_TRUE(first);
  // The single connection is still held by first, so this waits the full 200 ms and gives up.
  auto timed_out = test::run_awaitable(io, (*pool)->checkout());
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "timed out waiting for connection");

  // A waiter is handed the connection the moment it comes back.
  std::optional<std::expected<Pool::Lease, std::string>> waited;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { waited.emplace(co_await (*pool)->checkout()); },
                        boost::asio::detached);
  // The context stopped when the earlier run finished; without a restart, poll would return
  // without running the coroutine, and the next check would pass for the wrong reason.
  io.restart();
  io.poll();
  EXPECT_FALSE(waited);
  *first = {};
  ASSERT_TRUE(test::run_until(io, [&] { return waited.has_value(); }));
  ASSERT_TRUE(*waited);
  // Still connection 1: handing it to a waiter does not look at its age, only prepare does. The
  // stars go through the optional, the expected and the lease.
  EXPECT_EQ(***waited, 1);
  // Past its lifetime a connection is replaced when it is prepared for use.
  ASSERT_TRUE((*waited)->prepare());
  EXPECT_EQ(***waited, 2);
  waited.reset();
  (*pool)->sweep();
  // Returning the lease left connection 2 idle and past its lifetime, so the sweep replaced it
  // with a third and the pool is full again.
  EXPECT_EQ(opened, 3);
  EXPECT_EQ((*pool)->idle_count(), 1u);
}

TEST(GzipFile, RoundTripFirstMemberAndGarbage) {
  test::TempDir tmp;
  const fs::path raw = tmp.path() / "raw", gz = tmp.path() / "raw.gz", out = tmp.path() / "out";
  std::string data;
  // The largest product is 199999 * 7919 = 1583792081, which still fits a 32-bit int. Each
  // thousand values give 2890 digits, so the text is 578000 bytes long.
  for (int i = 0; i < 200000; ++i) data += std::to_string(i * 7919 % 1000);
  // The temporary stream closes at the end of the statement, so the data is on disk before it is
  // packed.
  std::ofstream(raw, std::ios::binary) << data;
  ASSERT_TRUE(gzip_file(raw, gz));
  const std::string packed = test::read_text(gz);
  // Ten bytes is the fixed part of a gzip header; the two checks after it read inside that range.
  ASSERT_GE(packed.size(), 10u);
  // The length is given because the literal contains a NUL that would otherwise end the string
  // early.
  EXPECT_EQ(packed.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));  // no name, no extra, no comment
  EXPECT_EQ(packed.substr(4, 4), std::string(4, '\0'));                 // modification time 0
  // Two members: only the first comes back.
  std::ofstream(gz, std::ios::binary | std::ios::app) << packed;
  ASSERT_TRUE(gunzip_file(gz, out));
  EXPECT_EQ(test::read_text(out), data);

  std::ofstream(gz, std::ios::binary | std::ios::trunc) << "not gzip at all";
  auto bad = gunzip_file(gz, out);
  ASSERT_FALSE(bad);
  // Input that cannot be unpacked is reported with the same Compress step, though the call was a
  // gunzip.
  EXPECT_EQ(bad.error().step, GzipFailure::Step::Compress);
  // The header is intact here and the data just stops, so a stream that ends early must be an
  // error, not a shorter result.
  std::ofstream(gz, std::ios::binary | std::ios::trunc) << packed.substr(0, packed.size() / 2);
  EXPECT_FALSE(gunzip_file(gz, out));
}

}  // namespace
}  // namespace kel_ctrl::sqlite

namespace kel_ctrl::sqlite {
namespace {

// Object storage in memory: what snapshots upload and restores download.
class MemoryStorage final : public ObjectStorage {
 public:
  const std::string& bucket() const override { return bucket_; }
  boost::asio::awaitable<Result<void>> upload_from_file(std::string key, fs::path file) override {
    // A second upload under the same key replaces the first.
    objects[key] = test::read_text(file);
    co_return ok();
  }
  boost::asio::awaitable<Result<void>> download_to_file(std::string key, fs::path path) override {
    auto it = objects.find(key);
    // An unknown key is an error and leaves the target file untouched, since the file is opened
    // only after the lookup.
    if (it == objects.end()) co_return std::unexpected(AppError::s3_error("no such key"));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << it->second;
    co_return ok();
  }
  std::map<std::string, std::string> objects;

 private:
  std::string bucket_ = "b";
};

// Snapshots and restores while 8 clients keep writing: every batch succeeds, the copies are
// whole, and the restored database passes its check.
TEST(SnapshotUnderLoad, BatchesSnapshotsAndRestoresKeepApart) {
  test::TempDir tmp;
  boost::asio::io_context io;
  // Held through a shared pointer, because the service keeps using the storage after this call.
  auto storage = std::make_shared<MemoryStorage>();
  auto made = SqliteManager::with_store(tmp.path() / "sqlite", storage, io.get_executor());
  ASSERT_TRUE(made);
  SqliteManager service = std::move(*made);
  for (auto engine : {"sqlite", "duckdb"}) {
    SCOPED_TRACE(engine);
    const std::string id = std::string("load-") + engine;
    SqliteMetadata m;
    m.id = m.name = id;
    m.engine = engine;
    m.created_at = m.updated_at = utc_now();
    ASSERT_TRUE(test::run_awaitable(io, service.create(m)));
    // The SQL is taken by value, so it lives in the coroutine while the batch waits. The id and
    // engine are captured by reference and stay valid because each pass waits for its coroutines
    // before it ends.
    auto exec = [&](std::string sql, std::optional<TxMode> mode) -> boost::asio::awaitable<Result<ExecResponse>> {
      std::vector<SqlStatement> statements{SqlStatement{std::move(sql), {}}};
      // The engine is a character pointer; comparing it through a string_view compares the text
      // and not the address.
      if (std::string_view(engine) == "duckdb") co_return co_await service.duckdb().exec_sql(id, std::move(statements), mode, std::nullopt);
      co_return co_await service.exec_sql(id, std::move(statements), mode, std::nullopt);
    };
    ASSERT_TRUE(test::run_awaitable(io, exec("CREATE TABLE t(a INTEGER)", std::nullopt)));
    // The one row with a = 1 goes in before the first snapshot. The clients write 2, so this row
    // can be told apart after the restore.
    ASSERT_TRUE(test::run_awaitable(io, exec("INSERT INTO t VALUES (1)", std::nullopt)));
    auto first = test::run_awaitable(io, service.snapshot(id));
    ASSERT_TRUE(first) << first.error().message();

    // Plain integers are enough: the coroutines that change them run on io, which is driven from
    // this thread.
    int running = 0, failures = 0;
    std::string failure;
    for (int client = 0; client < 8; ++client) {
      // Counted before the coroutine is spawned, because it starts only once io runs; counting
      // inside it would let the wait below see zero too early.
      ++running;
      boost::asio::co_spawn(
          io,
          [&]() -> boost::asio::awaitable<void> {
            for (int i = 0; i < 20; ++i) {
              // Eight clients with 20 inserts make 160 batches per engine. A failure is counted
              // and the loop goes on, so one refused batch does not reduce the load.
              auto r = co_await exec("INSERT INTO t VALUES (2)", TxMode::Immediate);
              if (!r) {
                ++failures;
                failure = r.error().message();
              }
            }
            --running;
          },
          boost::asio::detached);
    }
    std::optional<Result<std::string>> snap;
    std::optional<Result<void>> restored;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          snap.emplace(co_await service.snapshot(id));
          // Restores the first snapshot, not the one just taken, while clients may still be
          // writing; the restore starts only after the snapshot has answered.
          restored.emplace(co_await service.restore(id, *first, std::nullopt));
        },
        boost::asio::detached);
    // Waits for the clients as well as for the restore, since all of them refer to locals of this
    // pass.
    ASSERT_TRUE(test::run_until(io, [&] { return running == 0 && restored.has_value(); }, std::chrono::seconds(60)));
    EXPECT_EQ(failures, 0) << failure;
    ASSERT_TRUE(*snap) << snap->error().message();
    ASSERT_TRUE(*restored) << restored->error().message();
    // The restored rows are the first snapshot's plus whatever ran after the restore.
    auto count = test::run_awaitable(io, exec("SELECT count(*) FROM t WHERE a = 1", std::nullopt));
    ASSERT_TRUE(count);
    // Exactly one such row shows that the restore replaced the data and did not add to it. The
    // number of rows with 2 depends on timing and is not checked.
    EXPECT_EQ(count->results[0].rows.json(), "[[1]]");
    if (std::string_view(engine) == "sqlite") {
      auto check = test::run_awaitable(io, exec("PRAGMA integrity_check", std::nullopt));
      ASSERT_TRUE(check);
      EXPECT_EQ(check->results[0].rows.json(), R"([["ok"]])");
    }
  }
}

}  // namespace
}  // namespace kel_ctrl::sqlite
