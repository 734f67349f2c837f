/*
 * Serves the hosted-database routes: handlers obtain the shared `SqliteManager`, check the id
 * where there is one, call the service and turn its result into JSON, an empty 204 or the error's
 * own response. The manager and the object storage beneath it are built on first use and kept
 * behind read/write locks in the API state. Locks are taken manager first, then storage. Failed
 * storage set-up is remembered and the manager is built without it, whereas a failed manager is
 * tried again by the next request.
 */
#include "api/sqlite_handlers.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "api/body.hpp"
#include "api/handler_support.hpp"
#include "codec/record.hpp"
#include "storage/s3/s3_storage.hpp"

namespace kel_ctrl::api {

// The engine has two defaults: a body without the field keeps "sqlite" from here, while an
// explicit empty string is replaced in `create_sqlite_database`.
struct CreateSqliteRequest {
  std::string id;
  std::string name;
  std::optional<std::string> account_id;
  std::optional<std::string> region;
  std::optional<std::string> size_class;
  std::optional<std::string> snapshot_s3_key;
  std::optional<std::string> wal_s3_prefix;
  std::string engine = "sqlite";
};

struct SqliteRestoreRequest {
  std::string snapshot_key;
  std::optional<std::string> wal_s3_prefix;
};

}  // namespace kel_ctrl::api

namespace kel_ctrl::codec {
// These specializations must come before the handlers that decode the two types, because a
// template has to be specialized before its first use; hence the namespace is closed and reopened
// around them.
template <>
struct Codec<api::CreateSqliteRequest> {
  static constexpr std::string_view expected = "struct CreateSqliteRequest";
  static Decoded<api::CreateSqliteRequest> read(const Node& n, Context& c) {
    using R = api::CreateSqliteRequest;
    // Built on the first call and shared by later ones; the language makes that first
    // initialization thread-safe.
    static const auto spec = record<R>(
        "CreateSqliteRequest", field("id", &R::id), field("name", &R::name), field("account_id", &R::account_id),
        field("region", &R::region), field("size_class", &R::size_class),
        field("snapshot_s3_key", &R::snapshot_s3_key), field("wal_s3_prefix", &R::wal_s3_prefix),
        field("engine", &R::engine).or_default());
    return read_record(spec, n, c);
  }
};
template <>
struct Codec<api::SqliteRestoreRequest> {
  static constexpr std::string_view expected = "struct SqliteRestoreRequest";
  static Decoded<api::SqliteRestoreRequest> read(const Node& n, Context& c) {
    using R = api::SqliteRestoreRequest;
    static const auto spec = record<R>("SqliteRestoreRequest", field("snapshot_key", &R::snapshot_key),
                                       field("wal_s3_prefix", &R::wal_s3_prefix));
    return read_record(spec, n, c);
  }
};
}  // namespace kel_ctrl::codec

namespace kel_ctrl::api {
namespace asio = boost::asio;

namespace {

// Takes text that is already JSON and sends it unchanged, so callers must pass a complete
// document.
HttpResponse json_text_response(unsigned status, std::string body) {
  HttpResponse resp;
  resp.status = status;
  resp.headers.emplace_back("content-type", "application/json");
  resp.body = std::move(body);
  return resp;
}

}  // namespace

// Returns the shared storage, or null when it could not be set up. `resolved`, not the pointer,
// tells whether the attempt was made, because null is a valid outcome to remember.
asio::awaitable<std::shared_ptr<sandbox::ObjectStorage>> ApiState::ensure_sqlite_s3() const {
  {
    auto shared = co_await sqlite_s3->lock.read();
    if (sqlite_s3->resolved) co_return sqlite_s3->storage;
  }
  // The read lock was released at the end of the block above; waiting for the write lock while
  // holding it would block forever. Another request may have finished the set-up in between, so
  // the flag is checked again.
  auto alone = co_await sqlite_s3->lock.write();
  if (sqlite_s3->resolved) co_return sqlite_s3->storage;
  auto made = co_await s3_storage::from_env();
  if (made) {
    sqlite_s3->storage = std::move(*made);
  } else {
    spdlog::warn("Sqlite S3 init failed: {} — snapshot/restore disabled", made.error().message());
  }
  // Set after a failure too: later calls return null at once instead of repeating the attempt and
  // the warning.
  sqlite_s3->resolved = true;
  co_return sqlite_s3->storage;
}

// Uses the same two-step locking as `ensure_sqlite_s3`, but stores only success. When construction
// fails, the error is returned with the slot still empty, so the next request starts over.
asio::awaitable<Result<sqlite::SqliteManager>> ApiState::ensure_sqlite_manager() const {
  {
    auto shared = co_await sqlite_manager->lock.read();
    if (sqlite_manager->service) co_return *sqlite_manager->service;
  }
  auto alone = co_await sqlite_manager->lock.write();
  if (sqlite_manager->service) co_return *sqlite_manager->service;
  // Runs under the manager's write lock, so concurrent first requests wait here and one manager is
  // built. This cannot deadlock, as `ensure_sqlite_s3` does not take the manager's lock.
  auto s3 = co_await ensure_sqlite_s3();
  // The manager receives the executor of whichever request happens to build it, and keeps serving
  // requests after that one has ended.
  auto executor = co_await asio::this_coro::executor;
  CO_TRY_ASSIGN(service, sqlite::SqliteManager::with_s3(std::move(s3), executor));
  sqlite_manager->service.emplace(service);
  co_return service;
}

asio::awaitable<HttpResponse> list_sqlite_databases(ApiState state, Request& req) {
  auto service = co_await state.ensure_sqlite_manager();
  if (!service) co_return service.error().into_response();
  auto records = service->list();
  if (!records) co_return records.error().into_response();
  // The array is joined by hand from records already in JSON form: two give {"databases":[A,B]},
  // none gives {"databases":[]}.
  std::string body = "{\"databases\":[";
  for (std::size_t i = 0; i < records->size(); ++i) {
    if (i) body += ",";
    body += sqlite::to_info_json((*records)[i]);
  }
  co_return json_text_response(200, body + "]}");
}

asio::awaitable<HttpResponse> create_sqlite_database(ApiState state, Request& req) {
  // Decoded first, so a malformed body is refused without building the manager.
  auto body = co_await read_json_body<CreateSqliteRequest>(req);
  if (!body) co_return std::move(body).error();
  auto service = co_await state.ensure_sqlite_manager();
  if (!service) co_return service.error().into_response();
  if (auto v = sqlite::validate_id(body->id); !v) co_return v.error().into_response();
  std::string engine = body->engine.empty() ? sqlite::default_engine() : body->engine;
  // Checked before the record is filled in, so no unsupported engine name is stored;
  // `exec_sqlite_database` later picks its path by this field.
  if (engine != sqlite::kEngineSqlite && engine != sqlite::kEngineDuckdb) {
    co_return AppError::invalid_request(
        fmt::format("unsupported database engine: '{}'. Supported: sqlite, duckdb", engine))
        .into_response();
  }
  // Read once, so that both timestamps of a new record are equal.
  const sqlite::UtcTime now = sqlite::utc_now();
  sqlite::SqliteMetadata record;
  record.id = body->id;
  record.name = body->name;
  record.account_id = body->account_id;
  record.region = body->region;
  record.size_class = body->size_class;
  record.snapshot_s3_key = body->snapshot_s3_key;
  record.wal_s3_prefix = body->wal_s3_prefix;
  record.created_at = now;
  record.updated_at = now;
  record.engine = std::move(engine);
  // `record` is not moved in, since the answer is built from it afterwards.
  auto created = co_await service->create(record);
  if (!created) co_return created.error().into_response();
  co_return json_text_response(200, sqlite::to_info_json(record));
}

asio::awaitable<HttpResponse> get_sqlite_database(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  auto service = co_await state.ensure_sqlite_manager();
  if (!service) co_return service.error().into_response();
  // The id comes from the URL, so it is validated before it is used to look up stored metadata.
  if (auto v = sqlite::validate_id(*id); !v) co_return v.error().into_response();
  auto record = service->persistence().load_metadata(*id);
  if (!record) co_return record.error().into_response();
  co_return json_text_response(200, sqlite::to_info_json(*record));
}

asio::awaitable<HttpResponse> delete_sqlite_database(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  auto service = co_await state.ensure_sqlite_manager();
  if (!service) co_return service.error().into_response();
  if (auto v = sqlite::validate_id(*id); !v) co_return v.error().into_response();
  auto removed = co_await service->remove(*id);
  if (!removed) co_return removed.error().into_response();
  co_return empty_response(204);
}

asio::awaitable<HttpResponse> exec_sqlite_database(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  auto body = co_await read_json_body<sqlite::ExecRequest>(req);
  if (!body) co_return std::move(body).error();
  auto service = co_await state.ensure_sqlite_manager();
  if (!service) co_return service.error().into_response();
  if (auto v = sqlite::validate_id(*id); !v) co_return v.error().into_response();
  // Loaded before the batch for two reasons: the record names the engine to run it on, and a
  // failed load is answered before any statement runs.
  auto record = service->persistence().load_metadata(*id);
  if (!record) co_return record.error().into_response();
  // A client that leaves calls its batch off: the connection is not held for nobody.
  auto cancel = std::make_shared<sqlite::BatchCancel>();
  std::unique_ptr<DepartureWatch> watch;
  // Without a client handle there is no watch, and the batch runs without being called off from
  // here.
  if (req.client) watch = req.client->watch([cancel] { cancel->cancel(); });
  // A Result has to hold something from the start; both branches below overwrite this placeholder.
  Result<sqlite::ExecResponse> answer = std::unexpected(AppError::internal_error("unreachable"));
  // Any engine other than DuckDB takes the SQLite path.
  if (record->engine == sqlite::kEngineDuckdb) {
    answer = co_await service->duckdb().exec_sql(*id, std::move(body->statements), body->transaction, body->max_rows,
                                                 cancel);
  } else {
    answer = co_await service->exec_sql(*id, std::move(body->statements), body->transaction, body->max_rows, cancel);
  }
  // The watch covers only the batch and is dropped before the flag is read for the log line.
  watch.reset();
  if (cancel->cancelled()) spdlog::info("sqlite exec on {}: client left, batch interrupted", *id);
  // A cancelled batch gets no special answer: whatever the engine returned is sent on, as an error
  // or a result.
  if (!answer) co_return answer.error().into_response();
  co_return json_text_response(200, sqlite::to_json_text(*answer));
}

asio::awaitable<HttpResponse> snapshot_sqlite_database(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  auto service = co_await state.ensure_sqlite_manager();
  if (!service) co_return service.error().into_response();
  if (auto v = sqlite::validate_id(*id); !v) co_return v.error().into_response();
  auto key = co_await service->snapshot(*id);
  if (!key) co_return key.error().into_response();
  // The client gets the key of the new snapshot, the kind of value `restore_sqlite_database` takes
  // as `snapshot_key`.
  nlohmann::ordered_json out{{"s3_key", *key}};
  co_return json_text_response(200, codec::dump_compact(out));
}

asio::awaitable<HttpResponse> restore_sqlite_database(ApiState state, Request& req) {
  auto id = path_id(req);
  if (!id) co_return std::move(id).error();
  auto body = co_await read_json_body<SqliteRestoreRequest>(req);
  if (!body) co_return std::move(body).error();
  auto service = co_await state.ensure_sqlite_manager();
  if (!service) co_return service.error().into_response();
  if (auto v = sqlite::validate_id(*id); !v) co_return v.error().into_response();
  // Both values are handed on as received; an absent prefix stays absent, leaving its meaning to
  // the service.
  auto restored = co_await service->restore(*id, body->snapshot_key, body->wal_s3_prefix);
  if (!restored) co_return restored.error().into_response();
  co_return empty_response(204);
}

}  // namespace kel_ctrl::api
