// Statement-batch throughput of the hosted databases, in one run: the engines' C APIs called
// directly with the service's settings (the baseline), `exec_sql` in-process, and POST
// /sqlite/:id/exec over HTTP on loopback. Three workloads, 8 clients each: a 100-row insert in
// one transaction, a 1,000-row select, and a heavy select (a million-pair join counted), whose
// ratio shows whether concurrent statements scale as they do on 8 direct connections. Prints
// batches per second and each ratio against the direct baseline of the same engine.
//
// Usage: sqlite_bench [batches per client, default 50]
#include <sqlite3.h>
#include <duckdb.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "api/server.hpp"
#include "codec/reader.hpp"
#include "http/client.hpp"
#include "sqlite/sqlite_manager.hpp"

namespace fs = std::filesystem;
using namespace kel_ctrl;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kClients = 8;
constexpr int kInsertRows = 100;
constexpr int kSelectRows = 1000;

// Runs `fn(client, batch)` on kClients threads; batches per second.
double timed(int batches, const std::function<void(int, int)>& fn) {
  // Thread creation falls inside the measured time, and the slowest client sets its end. With 8
  // clients and 50 batches, 400 batches in 2 seconds give 200 per second.
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c)
    threads.emplace_back([&, c] {
      // A client starts its next batch only when the last has returned, so at most kClients
      // batches are in flight.
      for (int b = 0; b < batches; ++b) fn(c, b);
    });
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return kClients * batches / secs;
}

// The insert batch: 100 statements with two arguments each; `base` keeps keys unique.
std::string insert_body(const std::string& tx, long base) {
  nlohmann::json body;
  body["transaction"] = tx;
  // A base of 101 yields keys 101 to 200. The args list stays a JSON array because its first
  // element is a number; a list made up of pairs that start with a string becomes an object.
  for (int i = 0; i < kInsertRows; ++i)
    body["statements"].push_back({{"sql", "INSERT INTO t(k, v) VALUES (?, ?)"}, {"args", {base + i, "value-text"}}});
  return body.dump();
}

const std::string kSelectBody =
    R"({"statements":[{"sql":"SELECT k, v FROM s ORDER BY k LIMIT 1000"}],"max_rows":1000})";
// The condition mixes both sides of the join, so no index lookup can answer it and the pairs have
// to be evaluated. For each a.k, 10 or 11 of the 1,000 b.k values match, and one row comes back,
// so the cost is computation rather than result transfer.
constexpr const char* kHeavySql = "SELECT count(*) FROM s a, s b WHERE (a.k * 31 + b.k) % 97 = 0";
// Doubled braces are fmt's escape for literal ones. The SQL goes in unescaped, so it must stay
// free of double quotes and backslashes.
const std::string kHeavyBody = fmt::format(R"({{"statements":[{{"sql":"{}"}}]}})", kHeavySql);

// ---- direct baselines ----------------------------------------------------------------------

sqlite3* open_sqlite(const fs::path& p) {
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's own locking of the connection, so no two threads may use one handle at
  // the same time.
  sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                  nullptr);
  sqlite3_extended_result_codes(db, 1);
  // WAL still admits one writer at a time, so the clients compete for the lock. A blocked one
  // retries for up to 5 seconds instead of getting SQLITE_BUSY immediately.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON", nullptr, nullptr,
               nullptr);
  return db;
}

void sqlite_insert(sqlite3* db, long base) {
  // IMMEDIATE takes the write lock up front, so waiting happens here and not at the first insert.
  sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  for (int i = 0; i < kInsertRows; ++i) {
    // Each row prepares and finalizes its own statement, to match a request body that carries 100
    // separate statements.
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t(k, v) VALUES (?, ?)", -1, &st, nullptr);
    sqlite3_bind_int64(st, 1, base + i);
    sqlite3_bind_text(st, 2, "value-text", -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_finalize(st);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

void sqlite_heavy(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, kHeavySql, -1, &st, nullptr);
  // Stepping to the end is what runs the join; the count itself is not read.
  while (sqlite3_step(st) == SQLITE_ROW) {
  }
  sqlite3_finalize(st);
}

std::size_t sqlite_select(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT k, v FROM s ORDER BY k LIMIT 1000", -1, &st, nullptr);
  std::size_t bytes = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    // Both columns are read so that fetching values is part of the cost. The sum is a checksum
    // rather than a size: k = 1 with "row-1" adds 1 + 5, k = 2 with "row-2" adds 0 + 5.
    bytes += static_cast<std::size_t>(sqlite3_column_int64(st, 0) & 1);
    bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, 1));
  }
  sqlite3_finalize(st);
  return bytes;
}

duckdb_database open_duckdb(const fs::path& p) {
  duckdb_config config = nullptr;
  duckdb_create_config(&config);
  // The options are put in the config before opening, so they hold from the first connection on.
  for (auto [k, v] : {std::pair{"enable_external_access", "false"}, {"autoinstall_known_extensions", "false"},
                      {"autoload_known_extensions", "false"}, {"lock_configuration", "true"}})
    duckdb_set_config(config, k, v);
  duckdb_database db = nullptr;
  char* err = nullptr;
  duckdb_open_ext(p.c_str(), &db, config, &err);
  duckdb_destroy_config(&config);
  return db;
}

void duck_query(duckdb_connection c, const char* sql) {
  duckdb_result r;
  duckdb_query(c, sql, &r);
  // The result is destroyed whether or not the query succeeded, as DuckDB's C API requires.
  duckdb_destroy_result(&r);
}

// Same shape as sqlite_insert: one transaction, with a fresh prepared statement for each row. The
// caller must pass a base whose 100 keys no other batch uses.
void duck_insert(duckdb_connection c, long base) {
  duck_query(c, "BEGIN");
  for (int i = 0; i < kInsertRows; ++i) {
    duckdb_prepared_statement p = nullptr;
    duckdb_prepare(c, "INSERT INTO t(k, v) VALUES (?, ?)", &p);
    duckdb_bind_int64(p, 1, base + i);
    duckdb_bind_varchar(p, 2, "value-text");
    duckdb_result r;
    duckdb_execute_prepared(p, &r);
    duckdb_destroy_result(&r);
    duckdb_destroy_prepare(&p);
  }
  duck_query(c, "COMMIT");
}

std::size_t duck_select(duckdb_connection c) {
  duckdb_prepared_statement p = nullptr;
  duckdb_prepare(c, "SELECT k, v FROM s ORDER BY k LIMIT 1000", &p);
  duckdb_result r;
  // The streaming form hands out chunks as they are produced instead of materializing the whole
  // result first.
  duckdb_execute_prepared_streaming(p, &r);
  std::size_t n = 0;
  while (duckdb_data_chunk chunk = duckdb_fetch_chunk(r)) {
    const idx_t rows = duckdb_data_chunk_get_size(chunk);
    // The casts must agree with the select list: BIGINT is int64_t and TEXT is duckdb_string_t. No
    // validity mask is consulted, which relies on the table being filled without NULLs.
    auto* k = static_cast<int64_t*>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 0)));
    auto* v = static_cast<duckdb_string_t*>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(chunk, 1)));
    for (idx_t i = 0; i < rows; ++i) n += static_cast<std::size_t>(k[i] & 1) + duckdb_string_t_length(v[i]);
    duckdb_destroy_data_chunk(&chunk);
    // An empty chunk ends the loop as a null one does. The row count was copied out earlier
    // because the chunk is already destroyed here.
    if (rows == 0) break;
  }
  duckdb_destroy_result(&r);
  duckdb_destroy_prepare(&p);
  return n;
}

// One text that both engines accept. It makes keys 1 to 1000 with values row-1 to row-1000, so the
// LIMIT 1000 select returns the whole table, and either select function sums to 6,893 value bytes
// plus 500 odd keys, 7,393.
std::string fill_select_table() {
  return "INSERT INTO s SELECT i, 'row-' || i FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
         "WHERE i < 1000) SELECT i FROM n)";
}

// Batches per second for one workload along each of the three routes.
struct Figures {
  double direct, in_process, http;
};

// Ratios are relative to direct: 150 per second against a direct 200 prints as 0.75x.
void report(const char* engine, const char* workload, const Figures& f) {
  std::printf("%-7s %-22s direct %9.1f/s  exec_sql %9.1f/s (%.2fx)  HTTP %9.1f/s (%.2fx)\n", engine, workload, f.direct,
              f.in_process, f.in_process / f.direct, f.http, f.http / f.direct);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that atoi cannot read gives 0, which is raised to 1.
  const int batches = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  spdlog::set_level(spdlog::level::warn);
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // literal pointer.
  char pattern[] = "/tmp/sqlite-bench-XXXXXX";
  const fs::path work = ::mkdtemp(pattern);
  ::setenv("KEL_DATA_DIR", (work / "data").c_str(), 1);
  ::unsetenv("S3_ENABLED");
  ::unsetenv("JWT_SECRET");

  boost::asio::io_context io(4);
  // Keeps run() from returning while the context is idle between requests.
  auto guard = boost::asio::make_work_guard(io);
  std::vector<std::thread> io_threads;
  for (int i = 0; i < 4; ++i) io_threads.emplace_back([&] { io.run(); });

  // The API on a free loopback port.
  std::uint16_t port = 0;
  {
    // Port 0 lets the kernel pick a free port. The inner scope closes the probe before the server
    // is told to bind that number.
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
    port = probe.local_endpoint().port();
  }
  boost::asio::co_spawn(io, api::start_api_server_with_state(api::ApiState::from_env(port), port, "127.0.0.1"),
                        [](std::exception_ptr, Result<void>) {});
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  auto post = [&](const std::string& path, const std::string& body) {
    http::Request req;
    req.method = "POST";
    req.url = base + path;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body;
    req.pooled = true;
    // Blocks the calling client thread. Any failure or status other than 200 ends the process, so
    // a failed batch cannot count towards a rate.
    auto r = http::send_blocking(req);
    if (!r || r->status != 200) {
      std::fprintf(stderr, "POST %s failed: %s\n", path.c_str(), r ? r->body.c_str() : r.error().message.c_str());
      std::exit(1);
    }
  };
  // The server starts asynchronously, so it is polled up to 100 times with 50 ms pauses, about 5
  // seconds plus request time.
  for (int i = 0; i < 100; ++i) {
    http::Request req;
    req.url = base + "/health";
    if (auto r = http::send_blocking(req); r && r->status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // In-process service over its own store.
  auto service = sqlite::SqliteManager::with_store(work / "inproc", nullptr, io.get_executor());
  if (!service) return 1;
  // Decoding the JSON body is part of each timed call, as the in-process route starts from the
  // same text that HTTP posts.
  auto run_exec = [&](const std::string& id, const std::string& engine, const std::string& body) {
    auto req = codec::read_json<sqlite::ExecRequest>(body);
    auto op = engine == "duckdb" ? service->duckdb().exec_sql(id, std::move(req->statements), req->transaction,
                                                              req->max_rows)
                                 : service->exec_sql(id, std::move(req->statements), req->transaction, req->max_rows);
    // The work runs on the I/O threads while the caller waits. Calling this from an I/O thread
    // could deadlock, with that thread waiting for work it should be running.
    auto r = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future).get();
    if (!r) {
      std::fprintf(stderr, "exec_sql failed: %s\n", r.error().message().c_str());
      std::exit(1);
    }
  };
  auto setup_body = [&](const std::string& schema) {
    nlohmann::json b;
    b["statements"].push_back({{"sql", schema}});
    return b.dump();
  };

  std::printf("%d clients, %d batches each\n", kClients, batches);
  for (std::string engine : {"sqlite", "duckdb"}) {
    // Mirrors the direct runs, which use BEGIN IMMEDIATE for SQLite and a plain BEGIN for DuckDB.
    const std::string tx = engine == "sqlite" ? "immediate" : "deferred";
    // The same schema everywhere; DuckDB runs a multi-statement text, SQLite one statement each.
    std::vector<std::string> setup = {"CREATE TABLE t(k BIGINT PRIMARY KEY, v TEXT)",
                                      "CREATE TABLE s(k BIGINT PRIMARY KEY, v TEXT)", fill_select_table()};
    sqlite::SqliteMetadata m;
    // Each engine gets three databases with the same tables: b- for in-process calls, h- for HTTP
    // and a direct file, so no route sees rows inserted by another.
    m.id = "b-" + engine;
    m.name = m.id;
    m.engine = engine;
    m.created_at = m.updated_at = sqlite::utc_now();
    if (!boost::asio::co_spawn(io, service->create(m), boost::asio::use_future).get()) return 1;
    post("/sqlite", fmt::format(R"({{"id":"h-{0}","name":"h","engine":"{0}"}})", engine));
    for (const auto& sql : setup) {
      run_exec(m.id, engine, setup_body(sql));
      post("/sqlite/h-" + engine + "/exec", setup_body(sql));
    }

    // Hands out key blocks: fetch_add returns 1, then 101, then 201. Being atomic, it gives
    // concurrent clients disjoint ranges, so the primary key never sees a duplicate.
    std::atomic<long> next{1};
    Figures ins{}, sel{}, heavy{};
    // Heavy batches are slow, so fewer run: 50 becomes 5, and 10 becomes the minimum of 2.
    const int heavy_batches = std::max(2, batches / 10);
    const fs::path direct_path = work / ("direct." + engine);
    if (engine == "sqlite") {
      std::vector<sqlite3*> conns;
      // One handle per client, indexed by client number, which keeps each handle on a single
      // thread as NOMUTEX demands.
      for (int c = 0; c < kClients; ++c) conns.push_back(open_sqlite(direct_path));
      for (const auto& sql : setup) sqlite3_exec(conns[0], sql.c_str(), nullptr, nullptr, nullptr);
      ins.direct = timed(batches, [&](int c, int) { sqlite_insert(conns[c], next.fetch_add(kInsertRows)); });
      sel.direct = timed(batches, [&](int c, int) { sqlite_select(conns[c]); });
      heavy.direct = timed(heavy_batches, [&](int c, int) { sqlite_heavy(conns[c]); });
      for (auto* c : conns) sqlite3_close_v2(c);
    } else {
      duckdb_database db = open_duckdb(direct_path);
      std::vector<duckdb_connection> conns(kClients);
      // Unlike the SQLite case, the clients share one opened database and differ only in their
      // connections, which are closed before it.
      for (auto& c : conns) duckdb_connect(db, &c);
      for (const auto& sql : setup) duck_query(conns[0], sql.c_str());
      ins.direct = timed(batches, [&](int c, int) { duck_insert(conns[c], next.fetch_add(kInsertRows)); });
      sel.direct = timed(batches, [&](int c, int) { duck_select(conns[c]); });
      heavy.direct = timed(heavy_batches, [&](int c, int) { duck_query(conns[c], kHeavySql); });
      for (auto& c : conns) duckdb_disconnect(&c);
      duckdb_close(&db);
    }
    // Request bodies are made before the clock starts, as the direct runs bind values in place.
    std::vector<std::string> bodies;
    // Two insert runs use these, in-process and HTTP, hence the factor 2: 50 batches make 800
    // bodies.
    for (int i = 0; i < 2 * kClients * batches; ++i) bodies.push_back(insert_body(tx, next.fetch_add(kInsertRows)));
    // Runs on across both insert runs: with 50 batches the in-process one uses bodies 0 to 399 and
    // HTTP 400 to 799. An added insert run would need more bodies, or the index would pass the
    // end.
    std::atomic<std::size_t> taken{0};
    ins.in_process = timed(batches, [&](int, int) { run_exec(m.id, engine, bodies[taken++]); });
    sel.in_process = timed(batches, [&](int, int) { run_exec(m.id, engine, kSelectBody); });
    ins.http = timed(batches, [&](int, int) { post("/sqlite/h-" + engine + "/exec", bodies[taken++]); });
    sel.http = timed(batches, [&](int, int) { post("/sqlite/h-" + engine + "/exec", kSelectBody); });
    heavy.in_process = timed(heavy_batches, [&](int, int) { run_exec(m.id, engine, kHeavyBody); });
    heavy.http = timed(heavy_batches, [&](int, int) { post("/sqlite/h-" + engine + "/exec", kHeavyBody); });
    report(engine.c_str(), "100-row insert (tx)", ins);
    report(engine.c_str(), "1000-row select", sel);
    report(engine.c_str(), "heavy select", heavy);
  }
  guard.reset();
  // Dropping the guard is not enough, since the server still has work pending; stop() makes run()
  // return. The threads are joined before their files are removed.
  io.stop();
  for (auto& t : io_threads) t.join();
  fs::remove_all(work);
  // _Exit skips destructors and need not flush stdio, so the report is flushed first.
  std::fflush(stdout);
  std::_Exit(0);
}
