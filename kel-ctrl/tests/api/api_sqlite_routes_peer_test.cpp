// The /sqlite routes against the running API: databases of both engines, their batches and
// refusals, and snapshots and restores through the loopback S3 peer.
#include <stdio.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/state.hpp"
#include "http/client.hpp"
#include "logging.hpp"
#include "sqlite/gzip_file.hpp"
#include "sqlite/sqlite_engine.hpp"
#include "support/api_fixtures.hpp"
#include "support/s3_peer.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::test {
namespace {

namespace fs = std::filesystem;

// Standard output of a command line (the sqlite3 program).
std::string shell_output(const std::string& cmd) {
  // A failed popen leaves the result empty, and the exit status is dropped, so a missing program
  // shows up in the callers as a text mismatch. Standard error is not captured.
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Runs each test against its own server and data directory, with one S3 peer shared by the suite.
// A test first calls with_s3() or without_s3(), then serve(), because the state takes its settings
// from the environment when it is built. Members are constructed in declaration order, so dir has
// to stay ahead of data and root, which both use its path.
class SqliteApiTest : public ::testing::Test {
 protected:
  // release() hands the peer to a raw static pointer that TearDownTestSuite deletes. A null result
  // is not checked here but in with_s3(), so the tests without S3 can run even if the peer did not
  // start.
  static void SetUpTestSuite() { peer_ = S3Peer::start().release(); }
  static void TearDownTestSuite() { delete peer_; }

  TempDir dir;
  ScopedEnv data{"KEL_DATA_DIR", dir.path().c_str()};
  ScopedEnv jwt{"JWT_SECRET", nullptr};
  ScopedEnv cloud_key{"CLOUD_INTERNAL_API_KEY", nullptr};
  ScopedEnv key{"INTERNAL_API_KEY", nullptr};
  ScopedEnv interval{"SQLITE_SNAPSHOT_INTERVAL_SECS", nullptr};
  // Optional because their values come from the peer or depend on the test: with_s3() and
  // without_s3() fill them before serve().
  std::optional<ScopedEnv> s3_on, bucket, endpoint, id, secret, token, region;
  std::optional<testing::ApiTestServer> server;
  fs::path root = dir.path() / "sqlite";

  // Must run before serve(). ASSERT_TRUE needs a void function, and its early return keeps a null
  // peer_ from being dereferenced in the lines below.
  void with_s3() {
    ASSERT_TRUE(peer_) << "the S3 peer did not start";
    s3_on.emplace("S3_ENABLED", "1");
    bucket.emplace("S3_BUCKET", "b");
    endpoint.emplace("AWS_ENDPOINT_URL", peer_->endpoint());
    id.emplace("AWS_ACCESS_KEY_ID", peer_->options().access_key);
    secret.emplace("AWS_SECRET_ACCESS_KEY", peer_->options().secret);
    // Token and region are given no value, so settings of the machine running the tests do not mix
    // with the peer's own key and secret.
    token.emplace("AWS_SESSION_TOKEN", nullptr);
    region.emplace("AWS_REGION", nullptr);
  }
  void without_s3() { s3_on.emplace("S3_ENABLED", nullptr); }
  void serve() { server.emplace(api::ApiState::from_env(0)); }
  // Runs after the locals of the test body are gone but before the fixture's members are
  // destroyed, so the server is torn down while its data directory still exists.
  void TearDown() override { server.reset(); }

  // Without a body no Content-Type is sent either, which is how the snapshot calls post. Needs
  // serve() first, since server is empty until then.
  http::Response call(std::string method, std::string path, std::optional<std::string> body = std::nullopt) {
    http::Headers headers;
    if (body) headers.emplace_back("Content-Type", "application/json");
    return server->send(std::move(method), std::move(path), std::move(headers), body.value_or(""));
  }
  http::Response exec(const std::string& db, const std::string& body) { return call("POST", "/sqlite/" + db + "/exec", body); }
  // The rows of one statement.
  nlohmann::json rows(const std::string& db, const std::string& sql) {
    // Dumping the SQL as a JSON string adds the quotes and escapes what needs escaping, so a
    // statement may itself contain quotes or backslashes.
    auto r = exec(db, R"({"statements":[{"sql":)" + nlohmann::json(sql).dump() + "}]}");
    EXPECT_EQ(r.status, 200u) << r.body;
    // A null result makes the caller's comparison fail, where reading "results" out of an error
    // body would not give rows at all.
    if (r.status != 200) return nullptr;
    return nlohmann::json::parse(r.body)["results"][0]["rows"];
  }
  // Covers the temporary names of both engines, for snapshots and for restores, so the same check
  // serves after a success and after a refusal.
  bool restore_files_gone(const std::string& db) {
    for (auto name : {".restore.gz", ".restore.sqlite3", ".restore.duckdb", ".snapshot.tmp", ".snapshot.gz"})
      if (fs::exists(root / db / name)) return false;
    return true;
  }

  static S3Peer* peer_;
};

S3Peer* SqliteApiTest::peer_ = nullptr;

// Works through one server in order: db1 and dd are created first because the refusals, the second
// create and the list all refer to them. S3 stays off so that snapshot and restore answer with the
// configuration error.
TEST_F(SqliteApiTest, DatabasesAndRefusals) {
  without_s3();
  serve();
  EXPECT_EQ(call("GET", "/sqlite").body, R"({"databases":[]})");

  auto made = call("POST", "/sqlite", R"({"id":"db1","name":"x"})");
  ASSERT_EQ(made.status, 200u) << made.body;
  EXPECT_EQ(made.header("content-type") ? *made.header("content-type") : "", "application/json");
  // ordered_json keeps the keys as they were written. The plain json type sorts them, and the
  // order check below would then say nothing about the answer.
  auto info = nlohmann::ordered_json::parse(made.body);
  std::vector<std::string> keys;
  for (auto& [k, v] : info.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "account_id", "region", "size_class", "snapshot_s3_key",
                                            "wal_s3_prefix", "created_at", "updated_at", "engine"}));
  EXPECT_EQ(info["created_at"], info["updated_at"]);
  EXPECT_EQ(info["engine"], "sqlite");
  // The record on disk is indented by two spaces and ends at its closing brace, with no newline
  // after it.
  const std::string meta = read_text(root / "db1" / "meta.json");
  EXPECT_TRUE(meta.starts_with("{\n  \"id\": \"db1\",\n  \"name\": \"x\",")) << meta;
  EXPECT_EQ(meta.back(), '}');
  // WAL mode is stored in the database file, so a separate sqlite3 process sees it. A setting held
  // by the server's connection alone would not show here.
  EXPECT_EQ(shell_output("sqlite3 " + (root / "db1" / "db.sqlite3").string() + " 'PRAGMA journal_mode'"), "wal\n");

  ASSERT_EQ(call("POST", "/sqlite", R"({"id":"dd","name":"d","engine":"duckdb","account_id":"acme"})").status, 200u);
  EXPECT_TRUE(fs::exists(root / "dd" / "db.duckdb"));
  EXPECT_FALSE(fs::exists(root / "dd" / "db.sqlite3"));

  struct Refusal {
    std::string method, path;
    std::optional<std::string> body;
    unsigned status;
    std::string text;  // a part of the answer
  };
  // Bodies of the wrong shape give 422, while well-formed bodies with an unacceptable value give
  // 400. The long id has 129 characters, one over the limit of 128. %2E%2E and a%2Fb stand for
  // ".." and "a/b" within one path segment, so they reach the id check. Snapshotting the unknown
  // "nope" gives 500 and not 404: the missing S3 configuration is reported ahead of the missing
  // database.
  const std::vector<Refusal> refusals = {
      {"POST", "/sqlite", R"({"id":"e","name":"x","engine":"DuckDB"})", 400,
       R"({"error":"Invalid request: unsupported database engine: 'DuckDB'. Supported: sqlite, duckdb")"},
      {"POST", "/sqlite", R"({"id":"e","name":"x","engine":null})", 422, "engine"},
      {"POST", "/sqlite", R"({"id":")" + std::string(129, 'a') + R"(","name":"x"})", 400,
       R"({"error":"Invalid request: sqlite database id must be 1..=128 chars")"},
      {"POST", "/sqlite", R"({"id":"a.b","name":"x"})", 400,
       R"({"error":"Invalid request: sqlite database id must match [A-Za-z0-9_-]")"},
      {"GET", "/sqlite/%2E%2E", std::nullopt, 400,
       R"({"error":"Invalid request: sqlite database id must match [A-Za-z0-9_-]")"},
      {"DELETE", "/sqlite/a%2Fb", std::nullopt, 400, "must match"},
      {"POST", "/sqlite/db1/exec", R"({"statements":[{"sql":"SELECT 1"}],"max_rows":-1})", 422, "max_rows"},
      {"POST", "/sqlite/db1/exec", R"({"statements":[{"sql":"SELECT 1"}],"max_rows":1.5})", 422, "max_rows"},
      {"POST", "/sqlite/db1/exec", R"({"statements":[{"sql":"SELECT 1"}],"transaction":"EXCLUSIVE"})", 422,
       "unknown variant `EXCLUSIVE`"},
      {"POST", "/sqlite/db1/exec", R"({"transaction":null})", 422, "missing field `statements`"},
      {"POST", "/sqlite/db1/exec", R"({"statements":[]})", 400,
       R"({"error":"Invalid request: statements must contain at least one entry")"},
      {"POST", "/sqlite/nope/exec", R"({"statements":[{"sql":"SELECT 1"}]})", 404,
       R"({"error":"Sandbox not found: sqlite db: nope")"},
      {"GET", "/sqlite/nope", std::nullopt, 404, R"({"error":"Sandbox not found: sqlite db: nope")"},
      {"POST", "/sqlite/db1/snapshot", std::nullopt, 500,
       R"({"error":"S3 configuration error: S3 storage is not configured; cannot snapshot database")"},
      {"POST", "/sqlite/nope/snapshot", std::nullopt, 500, "cannot snapshot database"},
      {"POST", "/sqlite/dd/restore", R"({"snapshot_key":"k"})", 500, "cannot restore duckdb database"},
      {"POST", "/sqlite/db1/restore", R"({"snapshot_key":"k"})", 500, "cannot restore sqlite database"},
      {"POST", "/sqlite/db1/restore", R"({"wal_s3_prefix":"p"})", 422, "missing field `snapshot_key`"},
      {"PUT", "/sqlite/db1", std::nullopt, 405, ""},
  };
  for (const auto& r : refusals) {
    auto got = call(r.method, r.path, r.body);
    EXPECT_EQ(got.status, r.status) << r.method << " " << r.path << " " << got.body;
    EXPECT_NE(got.body.find(r.text), std::string::npos) << r.method << " " << r.path << " " << got.body;
  }

  // Null optionals are the same as absent ones.
  auto nulls = exec("db1", R"({"statements":[{"sql":"SELECT 1 AS one"}],"transaction":null,"max_rows":null})");
  EXPECT_EQ(nulls.status, 200u);
  // Only the start is compared, because the elapsed time at the end differs from run to run.
  EXPECT_TRUE(nulls.body.starts_with(R"({"results":[{"columns":["one"],"rows":[[1]],"rows_affected":0,"last_insert_rowid":null}],"elapsed_ms":)"))
      << nulls.body;
  // DuckDB records run on DuckDB.
  EXPECT_EQ(rows("dd", "SELECT version() AS v"), nlohmann::json::parse(R"([["v1.4.4"]])"));

  // A second create keeps the data and renews the times.
  ASSERT_EQ(exec("db1", R"~({"statements":[{"sql":"CREATE TABLE t(a)"},{"sql":"INSERT INTO t VALUES (5)"}]})~").status, 200u);
  // Keeps the two creation times apart, since two creates within the same clock tick could carry
  // equal stamps. The comparison below is on text, which follows time order as long as the stamps
  // share one fixed-width format.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto again = nlohmann::json::parse(call("POST", "/sqlite", R"({"id":"db1","name":"y"})").body);
  EXPECT_GT(again["created_at"].get<std::string>(), info["created_at"].get<std::string>());
  EXPECT_EQ(rows("db1", "SELECT a FROM t"), nlohmann::json::parse("[[5]]"));

  // A torn record is skipped by the list and answered as a persistence error.
  fs::create_directories(root / "torn");
  // The unnamed stream closes at the end of this statement, so the file is complete before the
  // next request reads it. A lone brace is JSON cut off after its first character.
  std::ofstream(root / "torn" / "meta.json") << "{";
  auto list = nlohmann::json::parse(call("GET", "/sqlite").body);
  // Three directories exist by now but two are listed, db1 ahead of dd.
  ASSERT_EQ(list["databases"].size(), 2u);
  EXPECT_EQ(list["databases"][0]["id"], "db1");
  EXPECT_EQ(list["databases"][1]["id"], "dd");
  auto torn = call("GET", "/sqlite/torn");
  EXPECT_EQ(torn.status, 500u);
  EXPECT_NE(torn.body.find("Persistence error: "), std::string::npos);

  // Deleting is idempotent: the second call finds nothing and still answers 204.
  EXPECT_EQ(call("DELETE", "/sqlite/dd").status, 204u);
  EXPECT_EQ(call("DELETE", "/sqlite/dd").status, 204u);
  EXPECT_FALSE(fs::exists(root / "dd"));
}

// The first snapshot of db1 is the source for most of what follows: it is restored after a delete,
// restored over newer rows, and offered to a torn record and to a DuckDB database. Its one row, 1,
// is what the later checks look for.
TEST_F(SqliteApiTest, SnapshotsAndRestores) {
  with_s3();
  serve();
  ASSERT_EQ(call("POST", "/sqlite", R"({"id":"db1","name":"x"})").status, 200u);
  // The ~ delimiter is needed because the SQL ends in )" inside the JSON, which would close a
  // plain raw string too early.
  ASSERT_EQ(exec("db1", R"~({"statements":[{"sql":"CREATE TABLE t(a)"},{"sql":"INSERT INTO t VALUES (1)"}]})~").status, 200u);
  // A leftover temporary file of an earlier failed snapshot does not matter.
  std::ofstream(root / "db1" / ".snapshot.tmp") << "stale";
  auto snap = call("POST", "/sqlite/db1/snapshot");
  ASSERT_EQ(snap.status, 200u) << snap.body;
  // The key is built from engine, account, database id and file name. This database was created
  // without an account, so "_unknown" takes that place; the DuckDB one below has "acme" there.
  EXPECT_EQ(snap.body, R"({"s3_key":"sqlite/_unknown/db1/snapshot.sqlite3.gz"})");
  EXPECT_TRUE(restore_files_gone("db1"));
  auto record = nlohmann::json::parse(call("GET", "/sqlite/db1").body);
  EXPECT_EQ(record["snapshot_s3_key"], "sqlite/_unknown/db1/snapshot.sqlite3.gz");
  // Storing the key also renews updated_at, while created_at stays as it was.
  EXPECT_NE(record["updated_at"], record["created_at"]);

  // The object is one gzip member holding a sound database.
  auto object = peer_->get("sqlite/_unknown/db1/snapshot.sqlite3.gz");
  ASSERT_TRUE(object);
  std::ofstream(dir.path() / "obj.gz", std::ios::binary) << *object;
  ASSERT_TRUE(sqlite::gunzip_file(dir.path() / "obj.gz", dir.path() / "obj.sqlite3"));
  // The sqlite3 program runs both arguments in order and prints one line for each: "ok" from the
  // check, then the row.
  EXPECT_EQ(shell_output("sqlite3 " + (dir.path() / "obj.sqlite3").string() + " 'PRAGMA integrity_check' 'SELECT a FROM t'"),
            "ok\n1\n");

  // Restore after a delete brings the row back under a new record.
  ASSERT_EQ(call("DELETE", "/sqlite/db1").status, 204u);
  auto restored = call("POST", "/sqlite/db1/restore", R"({"snapshot_key":"sqlite/_unknown/db1/snapshot.sqlite3.gz","wal_s3_prefix":"w/"})");
  ASSERT_EQ(restored.status, 204u) << restored.body;
  EXPECT_TRUE(restore_files_gone("db1"));
  EXPECT_EQ(rows("db1", "SELECT a FROM t"), nlohmann::json::parse("[[1]]"));
  record = nlohmann::json::parse(call("GET", "/sqlite/db1").body);
  // The database was first named "x". The delete removed that record, so the restore writes a new
  // one that takes the id as its name.
  EXPECT_EQ(record["name"], "db1");
  EXPECT_EQ(record["wal_s3_prefix"], "w/");
  EXPECT_EQ(record["created_at"], record["updated_at"]);

  // With WAL frames pending and connections open, an older snapshot comes back whole.
  ASSERT_EQ(exec("db1", R"({"statements":[{"sql":"WITH RECURSIVE s(x) AS (SELECT 2 UNION ALL SELECT x + 1 FROM s WHERE x < 500) INSERT INTO t SELECT x FROM s"}]})").status, 200u);
  // Makes sure the case is real: the statement above added the 499 rows from 2 to 500, and the WAL
  // file is still there. If it outlived the restore, its frames would not belong to the new file,
  // which the count, the maximum and the integrity check are there to notice.
  ASSERT_TRUE(fs::exists(root / "db1" / "db.sqlite3-wal"));
  ASSERT_EQ(call("POST", "/sqlite/db1/restore", R"({"snapshot_key":"sqlite/_unknown/db1/snapshot.sqlite3.gz"})").status, 204u);
  EXPECT_EQ(rows("db1", "SELECT count(*), max(a) FROM t"), nlohmann::json::parse("[[1, 1]]"));
  EXPECT_EQ(rows("db1", "PRAGMA integrity_check"), nlohmann::json::parse(R"([["ok"]])"));
  // The second restore gave no prefix, and the one stored by the first restore is kept.
  EXPECT_EQ(nlohmann::json::parse(call("GET", "/sqlite/db1").body)["wal_s3_prefix"], "w/");

  // A gzip of garbage, a missing object and a key that climbs out answer errors; the rows stay.
  const fs::path junk = dir.path() / "junk", junk_gz = dir.path() / "junk.gz";
  // The junk file is compressed properly, so it unpacks and must be refused as a database.
  // plain.txt already fails to unpack, and missing.gz is not in the bucket.
  std::ofstream(junk) << std::string(10000, 'x');
  ASSERT_TRUE(sqlite::gzip_file(junk, junk_gz));
  ASSERT_TRUE(peer_->put("junk.gz", read_text(junk_gz)));
  ASSERT_TRUE(peer_->put("plain.txt", "not gzip"));
  for (auto [key, status] : std::vector<std::pair<std::string, unsigned>>{
           {"junk.gz", 500}, {"plain.txt", 500}, {"missing.gz", 500}, {"../x", 400}}) {
    auto bad = call("POST", "/sqlite/db1/restore", R"({"snapshot_key":")" + key + R"("})");
    EXPECT_EQ(bad.status, status) << key << " " << bad.body;
    EXPECT_TRUE(restore_files_gone("db1")) << key;
    EXPECT_EQ(rows("db1", "SELECT a FROM t"), nlohmann::json::parse("[[1]]")) << key;
  }

  // An unreadable record is an error, not a reason to write a new one over it.
  fs::create_directories(root / "torn");
  std::ofstream(root / "torn" / "meta.json") << "{";
  auto torn = call("POST", "/sqlite/torn/restore", R"({"snapshot_key":"sqlite/_unknown/db1/snapshot.sqlite3.gz"})");
  EXPECT_EQ(torn.status, 500u);
  EXPECT_NE(torn.body.find("Persistence error: Failed to deserialize sqlite metadata"), std::string::npos) << torn.body;
  // The file must hold the same single byte as before, which shows that the restore did not
  // replace the record.
  EXPECT_EQ(read_text(root / "torn" / "meta.json"), "{");
  EXPECT_FALSE(fs::exists(root / "torn" / "db.sqlite3"));

  // DuckDB: the checkpointed file, restored over later rows.
  ASSERT_EQ(call("POST", "/sqlite", R"({"id":"dd","name":"d","engine":"duckdb","account_id":"acme"})").status, 200u);
  ASSERT_EQ(exec("dd", R"~({"statements":[{"sql":"CREATE TABLE t(a INT)"},{"sql":"INSERT INTO t VALUES (1), (2)"}]})~").status, 200u);
  auto dsnap = call("POST", "/sqlite/dd/snapshot");
  ASSERT_EQ(dsnap.status, 200u) << dsnap.body;
  EXPECT_EQ(dsnap.body, R"({"s3_key":"duckdb/acme/dd/snapshot.duckdb.gz"})");
  // Row 3 is added after the snapshot was taken, so a restore that did nothing would leave three
  // rows and fail the comparison below.
  ASSERT_EQ(exec("dd", R"~({"statements":[{"sql":"INSERT INTO t VALUES (3)"}]})~").status, 200u);
  ASSERT_EQ(call("POST", "/sqlite/dd/restore", R"({"snapshot_key":"duckdb/acme/dd/snapshot.duckdb.gz"})").status, 204u);
  EXPECT_EQ(rows("dd", "SELECT a FROM t ORDER BY a"), nlohmann::json::parse("[[1],[2]]"));
  EXPECT_TRUE(restore_files_gone("dd"));
  // A SQLite image is not a DuckDB database: refused, the rows stay.
  auto wrong = call("POST", "/sqlite/dd/restore", R"({"snapshot_key":"sqlite/_unknown/db1/snapshot.sqlite3.gz"})");
  EXPECT_EQ(wrong.status, 500u) << wrong.body;
  EXPECT_EQ(rows("dd", "SELECT count(*) FROM t"), nlohmann::json::parse("[[2]]"));
  EXPECT_TRUE(restore_files_gone("dd"));
}

// The interval and the log capture are both set up before serve(), so the job starts with a
// one-second period and a warning from its first pass is not lost. No snapshot is requested
// through the API; the objects can only come from the job.
TEST_F(SqliteApiTest, PeriodicJobSnapshotsEveryDatabase) {
  with_s3();
  ScopedEnv every_second{"SQLITE_SNAPSHOT_INTERVAL_SECS", "1"};
  // A record without its database file fails every pass; the others are still snapshotted.
  fs::create_directories(root / "aaa");
  std::ofstream(root / "aaa" / "meta.json")
      << R"({"id":"aaa","name":"n","created_at":"2025-03-04T05:06:07Z","updated_at":"2025-03-04T05:06:07Z"})";
  logging::LogCapture logs;
  serve();
  ASSERT_EQ(call("POST", "/sqlite", R"({"id":"p1","name":"x"})").status, 200u);
  ASSERT_EQ(call("POST", "/sqlite", R"({"id":"p2","name":"x","engine":"duckdb"})").status, 200u);
  bool both = false;
  // Waits at most 200 times 50 ms, or 10 s, and stops as soon as both objects exist. With a
  // one-second period that leaves room for several passes.
  for (int i = 0; i < 200 && !both; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    both = peer_->get("sqlite/_unknown/p1/snapshot.sqlite3.gz") && peer_->get("duckdb/_unknown/p2/snapshot.duckdb.gz");
  }
  EXPECT_TRUE(both);
  // A lower bound, because the number of passes within the wait depends on timing.
  EXPECT_GE(logs.count(spdlog::level::warn, "Periodic snapshot of aaa failed: "), 1u) << logs.text();
}

}  // namespace
}  // namespace kel_ctrl::test

namespace kel_ctrl::test {
namespace {

// More clients than the pool has connections send a batch that would run for hours and leave:
// each batch is interrupted and gives its connection back, so the next client is served (a held
// pool would answer 500 "pool get failed" after its 30 s wait).
TEST_F(SqliteApiTest, AbandonedBatchesLetTheDatabaseGo) {
  without_s3();
  serve();
  // The recursion counts up to ten billion, far beyond the half second that a client waits.
  const std::string heavy =
      R"({"statements":[{"sql":"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10000000000) SELECT count(*) FROM c"}]})";
  // The two ranges form 10^13 pairs, and the condition needs a value from both sides, so the count
  // does not follow from the range sizes alone.
  const std::string heavy_duck =
      R"({"statements":[{"sql":"SELECT count(*) FROM range(100000000) a, range(100000) b WHERE a.range + b.range = 7"}]})";
  for (const auto& [db, engine] : std::vector<std::pair<std::string, std::string>>{{"hold", "sqlite"},
                                                                                   {"dhold", "duckdb"}}) {
    // Doubled braces are fmt's escape for a literal brace; the two single pairs take the id and
    // the engine.
    ASSERT_EQ(call("POST", "/sqlite", fmt::format(R"({{"id":"{}","name":"x","engine":"{}"}})", db, engine)).status,
              200u);
    std::vector<std::thread> leavers;
    // The init captures give each thread its own copies of the two strings. The rest is captured
    // by reference, which holds because the threads are joined within the same loop pass.
    for (int i = 0; i < 10; ++i)
      leavers.emplace_back([&, db = db, engine = engine] {
        http::Request req;
        req.method = "POST";
        req.url = server->url() + "/sqlite/" + db + "/exec";
        req.headers = {{"Content-Type", "application/json"}};
        req.body = engine == "duckdb" ? heavy_duck : heavy;
        // Covers the whole exchange, so the client leaves while its batch is still running. call()
        // has no parameter for a timeout, hence the request built by hand.
        req.total_timeout = std::chrono::milliseconds(500);
        EXPECT_FALSE(http::send_blocking(req)) << "the client gives up first";
      });
    // Joining first means that all ten clients have gone before the next query asks for a
    // connection.
    for (auto& t : leavers) t.join();
    EXPECT_EQ(rows(db, "SELECT 1 AS one"), nlohmann::json::parse("[[1]]")) << engine;
  }
}

}  // namespace
}  // namespace kel_ctrl::test
