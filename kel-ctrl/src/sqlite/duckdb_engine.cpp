/*
 * Runs batches of SQL statements on DuckDB through its C API and turns the results into JSON rows.
 * An opened instance is shared by its connections, each of which keeps it alive. A batch goes
 * entry by entry: the text is split, prepared, bound with converted arguments and executed as a
 * stream, whose chunks are read row by row up to the row cap. Types with no direct JSON form are
 * written as debug text by a renderer that calls itself for nested values. A flag on the
 * connection notes transaction statements in client SQL, for the check made before reuse.
 */
#include "sqlite/duckdb_engine.hpp"

#include <duckdb.h>

#include <array>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "utils/debug_quote.hpp"

namespace kel_ctrl::sqlite {
namespace {

AppError duck_error(std::string_view text) { return AppError::invalid_request(fmt::format("duckdb error: {}", text)); }

duckdb_database db_of(const DuckdbInstance& i) { return static_cast<duckdb_database>(i.handle()); }
duckdb_connection conn_of(const DuckdbConnection& c) { return static_cast<duckdb_connection>(c.handle()); }

// Frees a DuckDB result when the scope ends. `live` is set before the query runs, since a failed
// query also leaves a result to destroy, which holds its error text.
struct Result_ {
  duckdb_result r{};
  bool live = false;
  ~Result_() {
    if (live) duckdb_destroy_result(&r);
  }
};

struct Prepared {
  duckdb_prepared_statement p = nullptr;
  ~Prepared() {
    if (p) duckdb_destroy_prepare(&p);
  }
};

struct Extracted {
  duckdb_extracted_statements e = nullptr;
  ~Extracted() {
    if (e) duckdb_destroy_extracted(&e);
  }
};

struct Chunk {
  duckdb_data_chunk c = nullptr;
  ~Chunk() {
    if (c) duckdb_destroy_data_chunk(&c);
  }
};

// Owns a logical type handle that DuckDB handed out. Copying is off because two owners would
// destroy the same handle.
struct LogicalType {
  duckdb_logical_type t = nullptr;
  explicit LogicalType(duckdb_logical_type t) : t(t) {}
  ~LogicalType() {
    if (t) duckdb_destroy_logical_type(&t);
  }
  LogicalType(const LogicalType&) = delete;
  LogicalType& operator=(const LogicalType&) = delete;
};

std::string take_string(char* s) {
  std::string out = s ? s : "";
  duckdb_free(s);
  return out;
}

std::string_view string_at(duckdb_vector v, idx_t row) {
  // Points into the vector rather than at a copy, because a short string keeps its characters
  // inside the struct itself. The view is valid only as long as the chunk that owns the vector.
  auto* s = static_cast<duckdb_string_t*>(duckdb_vector_get_data(v)) + row;
  return {duckdb_string_t_data(s), duckdb_string_t_length(*s)};
}

// `T` must have the width the vector stores for its type, since the row offset is counted in
// `sizeof(T)`: row 3 of an INTEGER column is read at byte 12.
template <class T>
T value_at(duckdb_vector v, idx_t row) {
  T out;
  std::memcpy(&out, static_cast<const char*>(duckdb_vector_get_data(v)) + row * sizeof(T), sizeof(T));
  return out;
}

bool valid_at(duckdb_vector v, idx_t row) {
  // DuckDB may give no validity mask when the vector has no nulls, so a null pointer means that
  // every row is valid.
  std::uint64_t* validity = duckdb_vector_get_validity(v);
  return validity == nullptr || duckdb_validity_row_is_valid(validity, row);
}

std::string i128_text(__int128 v) {
  if (v == 0) return "0";
  const bool neg = v < 0;
  // Negating the smallest value directly would overflow. Adding 1 first keeps it in range: -2^127
  // becomes 2^127 - 1 when negated, and the last 1 is added unsigned.
  unsigned __int128 m = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  std::string digits;
  while (m > 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  }
  if (neg) digits.push_back('-');
  return {digits.rbegin(), digits.rend()};
}

std::string u128_text(unsigned __int128 m) {
  if (m == 0) return "0";
  std::string digits;
  while (m > 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  }
  return {digits.rbegin(), digits.rend()};
}

__int128 hugeint_at(duckdb_vector v, idx_t row) {
  auto h = value_at<duckdb_hugeint>(v, row);
  // The upper half carries the sign and the lower half is unsigned, so the OR leaves the sign
  // intact: upper -1 with lower 2^64 - 1 gives -1.
  return (static_cast<__int128>(h.upper) << 64) | static_cast<__int128>(h.lower);
}

// A decimal's digits with exactly `scale` fraction digits: 12.30 for DECIMAL(4,2) 12.3.
std::string decimal_text(__int128 unscaled, std::uint8_t scale) {
  std::string digits = i128_text(unscaled);
  const bool neg = !digits.empty() && digits[0] == '-';
  if (neg) digits.erase(0, 1);
  if (scale > 0) {
    // Pads with zeros until one digit is left before the point: 5 with scale 2 becomes 005, then
    // 0.05. The sign was taken off first so that it does not count as a digit.
    if (digits.size() <= scale) digits.insert(0, scale - digits.size() + 1, '0');
    digits.insert(digits.size() - scale, ".");
  }
  return neg ? "-" + digits : digits;
}

__int128 decimal_unscaled(duckdb_vector v, duckdb_logical_type t, idx_t row) {
  // DuckDB picks the storage width from the declared precision: up to 4 digits in 16 bits, 9 in
  // 32, 18 in 64, and beyond that a hugeint.
  switch (duckdb_decimal_internal_type(t)) {
    case DUCKDB_TYPE_SMALLINT: return value_at<std::int16_t>(v, row);
    case DUCKDB_TYPE_INTEGER: return value_at<std::int32_t>(v, row);
    case DUCKDB_TYPE_BIGINT: return value_at<std::int64_t>(v, row);
    default: return hugeint_at(v, row);
  }
}

std::string uuid_text(duckdb_vector v, idx_t row) {
  auto h = value_at<duckdb_hugeint>(v, row);
  // Stored with the top bit flipped so that signed order is byte order.
  const std::uint64_t upper = static_cast<std::uint64_t>(h.upper) ^ (std::uint64_t{1} << 63);
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", upper >> 32, (upper >> 16) & 0xffff, upper & 0xffff,
                     h.lower >> 48, h.lower & 0xffffffffffffULL);
}

std::string double_text(double d) {
  // Debug form of a double: shortest round trip, integral values keep ".0".
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", d);
  // 1 prints as 1.0, while 1e+20 already shows its exponent and is left alone.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::string enum_text(duckdb_vector v, duckdb_logical_type t, idx_t row) {
  idx_t index = 0;
  switch (duckdb_enum_internal_type(t)) {
    case DUCKDB_TYPE_UTINYINT: index = value_at<std::uint8_t>(v, row); break;
    case DUCKDB_TYPE_USMALLINT: index = value_at<std::uint16_t>(v, row); break;
    default: index = value_at<std::uint32_t>(v, row); break;
  }
  return take_string(duckdb_enum_dictionary_value(t, index));
}

const char* time_unit(duckdb_type id) {
  switch (id) {
    case DUCKDB_TYPE_TIMESTAMP_S: return "Second";
    case DUCKDB_TYPE_TIMESTAMP_MS: return "Millisecond";
    case DUCKDB_TYPE_TIMESTAMP_NS: return "Nanosecond";
    default: return "Microsecond";
  }
}

// The value's debug rendering: kind name and contents, nested values alike.
std::expected<std::string, std::string> render(duckdb_vector v, duckdb_logical_type t, idx_t row) {
  // Checked at each level, so a null inside a list or struct shows as Null in its place.
  if (!valid_at(v, row)) return std::string("Null");
  const duckdb_type id = duckdb_get_type_id(t);
  switch (id) {
    case DUCKDB_TYPE_BOOLEAN: return fmt::format("Boolean({})", value_at<bool>(v, row));
    case DUCKDB_TYPE_TINYINT: return fmt::format("TinyInt({})", value_at<std::int8_t>(v, row));
    case DUCKDB_TYPE_SMALLINT: return fmt::format("SmallInt({})", value_at<std::int16_t>(v, row));
    case DUCKDB_TYPE_INTEGER: return fmt::format("Int({})", value_at<std::int32_t>(v, row));
    case DUCKDB_TYPE_BIGINT: return fmt::format("BigInt({})", value_at<std::int64_t>(v, row));
    case DUCKDB_TYPE_UTINYINT: return fmt::format("UTinyInt({})", value_at<std::uint8_t>(v, row));
    case DUCKDB_TYPE_USMALLINT: return fmt::format("USmallInt({})", value_at<std::uint16_t>(v, row));
    case DUCKDB_TYPE_UINTEGER: return fmt::format("UInt({})", value_at<std::uint32_t>(v, row));
    case DUCKDB_TYPE_UBIGINT: return fmt::format("UBigInt({})", value_at<std::uint64_t>(v, row));
    case DUCKDB_TYPE_HUGEINT: return fmt::format("HugeInt({})", i128_text(hugeint_at(v, row)));
    case DUCKDB_TYPE_UHUGEINT: {
      auto u = value_at<duckdb_uhugeint>(v, row);
      return fmt::format("UHugeInt({})", u128_text((static_cast<unsigned __int128>(u.upper) << 64) | u.lower));
    }
    // A float is widened first, so its digits are those of the double: 0.1 shows as
    // 0.10000000149011612.
    case DUCKDB_TYPE_FLOAT: return fmt::format("Float({})", double_text(value_at<float>(v, row)));
    case DUCKDB_TYPE_DOUBLE: return fmt::format("Double({})", double_text(value_at<double>(v, row)));
    case DUCKDB_TYPE_VARCHAR: return fmt::format("Text({})", utils::debug_quoted(string_at(v, row)));
    case DUCKDB_TYPE_BLOB: {
      auto bytes = string_at(v, row);
      std::string out = "Blob([";
      // Bytes go through unsigned char so that 0xff prints as 255 whatever the sign of char.
      for (std::size_t i = 0; i < bytes.size(); ++i)
        out += fmt::format("{}{}", i ? ", " : "", static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
      return out + "])";
    }
    case DUCKDB_TYPE_DECIMAL:
      return fmt::format("Decimal({})", decimal_text(decimal_unscaled(v, t, row), duckdb_decimal_scale(t)));
    case DUCKDB_TYPE_TIMESTAMP:
    case DUCKDB_TYPE_TIMESTAMP_S:
    case DUCKDB_TYPE_TIMESTAMP_MS:
    case DUCKDB_TYPE_TIMESTAMP_NS:
    case DUCKDB_TYPE_TIMESTAMP_TZ:
      // The stored count since the epoch is shown raw with its unit, not as a calendar time: one
      // minute past the epoch in TIMESTAMP_S is Timestamp(Second, 60).
      return fmt::format("Timestamp({}, {})", time_unit(id), value_at<std::int64_t>(v, row));
    case DUCKDB_TYPE_DATE: return fmt::format("Date32({})", value_at<std::int32_t>(v, row));
    case DUCKDB_TYPE_TIME: return fmt::format("Time64(Microsecond, {})", value_at<std::int64_t>(v, row));
    case DUCKDB_TYPE_TIME_NS: return fmt::format("Time64(Nanosecond, {})", value_at<std::int64_t>(v, row));
    case DUCKDB_TYPE_INTERVAL: {
      auto iv = value_at<duckdb_interval>(v, row);
      // Stored microseconds become nanoseconds: 1.5 seconds is 1500000 stored and shows as
      // 1500000000.
      return fmt::format("Interval {{ months: {}, days: {}, nanos: {} }}", iv.months, iv.days,
                         static_cast<std::int64_t>(iv.micros) * 1000);
    }
    case DUCKDB_TYPE_UUID: return fmt::format("Text({})", utils::debug_quoted(uuid_text(v, row)));
    case DUCKDB_TYPE_ENUM: return fmt::format("Enum({})", utils::debug_quoted(enum_text(v, t, row)));
    case DUCKDB_TYPE_LIST:
    case DUCKDB_TYPE_MAP: {
      // The elements of all rows lie in one child vector, and the entry says which part is this
      // row's: offset 4 and length 2 means children 4 and 5.
      auto entry = value_at<duckdb_list_entry>(v, row);
      duckdb_vector child = duckdb_list_vector_get_child(v);
      LogicalType child_type(duckdb_list_type_child_type(t));
      if (id == DUCKDB_TYPE_MAP) {
        // A map is a list of {key, value} structs.
        LogicalType kt(duckdb_map_type_key_type(t)), vt(duckdb_map_type_value_type(t));
        duckdb_vector keys = duckdb_struct_vector_get_child(child, 0), values = duckdb_struct_vector_get_child(child, 1);
        std::string out = "Map(OrderedMap([";
        for (idx_t i = 0; i < entry.length; ++i) {
          auto k = render(keys, kt.t, entry.offset + i);
          if (!k) return k;
          auto val = render(values, vt.t, entry.offset + i);
          if (!val) return val;
          out += fmt::format("{}({}, {})", i ? ", " : "", *k, *val);
        }
        return out + "]))";
      }
      std::string out = "List([";
      for (idx_t i = 0; i < entry.length; ++i) {
        auto item = render(child, child_type.t, entry.offset + i);
        if (!item) return item;
        out += (i ? ", " : "") + *item;
      }
      return out + "])";
    }
    case DUCKDB_TYPE_ARRAY: {
      const idx_t size = duckdb_array_type_array_size(t);
      duckdb_vector child = duckdb_array_vector_get_child(v);
      LogicalType child_type(duckdb_array_type_child_type(t));
      std::string out = "Array([";
      for (idx_t i = 0; i < size; ++i) {
        // Fixed-size arrays have no entries: row 2 of an INTEGER[3] starts at child 6.
        auto item = render(child, child_type.t, row * size + i);
        if (!item) return item;
        out += (i ? ", " : "") + *item;
      }
      return out + "])";
    }
    case DUCKDB_TYPE_STRUCT: {
      const idx_t n = duckdb_struct_type_child_count(t);
      std::string out = "Struct(OrderedMap([";
      for (idx_t i = 0; i < n; ++i) {
        LogicalType ct(duckdb_struct_type_child_type(t, i));
        // Field vectors run in parallel with the struct, so the same row number applies.
        auto item = render(duckdb_struct_vector_get_child(v, i), ct.t, row);
        if (!item) return item;
        out += fmt::format("{}({}, {})", i ? ", " : "", utils::debug_quoted(take_string(duckdb_struct_type_child_name(t, i))), *item);
      }
      return out + "]))";
    }
    case DUCKDB_TYPE_UNION: {
      // Child 0 is the tag; member i is child i + 1.
      const auto tag = value_at<std::uint8_t>(duckdb_struct_vector_get_child(v, 0), row);
      LogicalType mt(duckdb_union_type_member_type(t, tag));
      auto item = render(duckdb_struct_vector_get_child(v, static_cast<idx_t>(tag) + 1), mt.t, row);
      if (!item) return item;
      return fmt::format("Union({})", *item);
    }
    default: return std::unexpected(fmt::format("unsupported column type {}", static_cast<int>(id)));
  }
}

// One column value as the answer carries it; an error for a type it cannot render.
std::expected<void, std::string> write_cell(JsonRows& rows, duckdb_vector v, duckdb_logical_type t, idx_t row) {
  if (!valid_at(v, row)) {
    rows.null();
    return {};
  }
  switch (duckdb_get_type_id(t)) {
    case DUCKDB_TYPE_BOOLEAN: rows.boolean(value_at<bool>(v, row)); break;
    case DUCKDB_TYPE_TINYINT: rows.integer(value_at<std::int8_t>(v, row)); break;
    case DUCKDB_TYPE_SMALLINT: rows.integer(value_at<std::int16_t>(v, row)); break;
    case DUCKDB_TYPE_INTEGER: rows.integer(value_at<std::int32_t>(v, row)); break;
    case DUCKDB_TYPE_BIGINT: rows.integer(value_at<std::int64_t>(v, row)); break;
    case DUCKDB_TYPE_UTINYINT: rows.unsigned_integer(value_at<std::uint8_t>(v, row)); break;
    case DUCKDB_TYPE_USMALLINT: rows.unsigned_integer(value_at<std::uint16_t>(v, row)); break;
    case DUCKDB_TYPE_UINTEGER: rows.unsigned_integer(value_at<std::uint32_t>(v, row)); break;
    case DUCKDB_TYPE_UBIGINT: rows.unsigned_integer(value_at<std::uint64_t>(v, row)); break;
    // Wider than 64 bits, so sent as a string of digits.
    case DUCKDB_TYPE_HUGEINT: rows.text(i128_text(hugeint_at(v, row))); break;
    case DUCKDB_TYPE_FLOAT: rows.real(static_cast<double>(value_at<float>(v, row))); break;
    case DUCKDB_TYPE_DOUBLE: rows.real(value_at<double>(v, row)); break;
    case DUCKDB_TYPE_VARCHAR: rows.text(string_at(v, row)); break;
    case DUCKDB_TYPE_BLOB: {
      auto bytes = string_at(v, row);
      rows.blob(bytes.data(), bytes.size());
      break;
    }
    // Everything else goes out as a string in debug form: 12.3 as DECIMAL(4,2) arrives as
    // Decimal(12.30), and an unsupported type is an error.
    default: {
      auto text = render(v, t, row);
      if (!text) return std::unexpected(std::move(text).error());
      rows.text(*text);
    }
  }
  return {};
}

// Parameter numbers start at 1. Text is bound with its length, so a zero byte inside it does not
// end it.
duckdb_state bind(duckdb_prepared_statement p, idx_t index, const SqlArg& a) {
  switch (a.kind) {
    case SqlArg::Kind::Null: return duckdb_bind_null(p, index);
    case SqlArg::Kind::Bool: return duckdb_bind_boolean(p, index, a.boolean);
    case SqlArg::Kind::Integer: return duckdb_bind_int64(p, index, a.integer);
    case SqlArg::Kind::Real: return duckdb_bind_double(p, index, a.real);
    case SqlArg::Kind::Text: return duckdb_bind_varchar_length(p, index, a.text.data(), a.text.size());
  }
  return DuckDBError;
}

// `r` stays owned by the caller, which destroys it also when reading stops early or fails.
Result<StatementResult> read_result(duckdb_result& r, std::size_t cap) {
  StatementResult out;
  // INSERT, UPDATE and DELETE answer a one-row "Count" result: report it as a change count.
  const auto kind = duckdb_result_return_type(r);
  if (kind != DUCKDB_RESULT_TYPE_QUERY_RESULT || duckdb_column_count(&r) == 0) {
    // Statements that neither return nor change rows, such as CREATE TABLE, report 0.
    out.rows_affected = kind == DUCKDB_RESULT_TYPE_CHANGED_ROWS ? duckdb_rows_changed(&r) : 0;
    return out;
  }
  const idx_t ncols = duckdb_column_count(&r);
  std::vector<std::unique_ptr<LogicalType>> types;
  for (idx_t i = 0; i < ncols; ++i) {
    const char* name = duckdb_column_name(&r, i);
    out.columns.emplace_back(name ? name : "");
    types.push_back(std::make_unique<LogicalType>(duckdb_column_logical_type(&r, i)));
  }
  for (;;) {
    Chunk chunk{duckdb_fetch_chunk(r)};
    if (!chunk.c) break;
    const idx_t n = duckdb_data_chunk_get_size(chunk.c);
    if (n == 0) break;
    std::vector<duckdb_vector> vectors(ncols);
    for (idx_t col = 0; col < ncols; ++col) vectors[col] = duckdb_data_chunk_get_vector(chunk.c, col);
    for (idx_t row = 0; row < n; ++row) {
      // Tested only when a further row is at hand, so `truncated` means that rows were left out:
      // with a cap of 2, two rows leave it false and a third sets it.
      if (out.rows.size() >= cap) {
        out.truncated = true;
        return out;
      }
      out.rows.begin_row();
      for (idx_t col = 0; col < ncols; ++col) {
        auto v = write_cell(out.rows, vectors[col], types[col]->t, row);
        if (!v) return std::unexpected(duck_error(v.error()));
      }
      out.rows.end_row();
    }
  }
  // A missing chunk ends the loop both at the end of the rows and after a failure midway; this
  // tells them apart.
  if (const char* err = duckdb_result_error(&r)) return std::unexpected(duck_error(err));
  return out;
}

// Runs one request entry, whose text may hold several statements separated by semicolons. All but
// the last are executed for their effect and their rows dropped; the arguments belong to the last
// one, whose result is the answer. For `CREATE TABLE t(a INT); INSERT INTO t VALUES (?)` the
// single argument goes to the INSERT.
Result<StatementResult> run_one(DuckdbConnection& c, const SqlStatement& s, std::size_t cap) {
  Extracted ex;
  const idx_t count = duckdb_extract_statements(conn_of(c), s.sql.c_str(), &ex.e);
  if (count == 0) {
    const char* err = duckdb_extract_statements_error(ex.e);
    return std::unexpected(duck_error(err ? err : "no statement"));
  }
  // Marks the connection before the statement runs, so that even a failed one leads to the probe
  // in `duckdb_connection_ok`.
  auto note_transaction = [&c](duckdb_prepared_statement p) {
    if (duckdb_prepared_statement_type(p) == DUCKDB_STATEMENT_TYPE_TRANSACTION) c.transaction_statement_seen = true;
  };
  for (idx_t i = 0; i + 1 < count; ++i) {
    // Prepared only when the ones before it have run, since a later statement may need what they
    // created.
    Prepared p;
    if (duckdb_prepare_extracted_statement(conn_of(c), ex.e, i, &p.p) != DuckDBSuccess)
      return std::unexpected(duck_error(duckdb_prepare_error(p.p)));
    note_transaction(p.p);
    Result_ r;
    r.live = true;
    if (duckdb_execute_prepared(p.p, &r.r) != DuckDBSuccess) return std::unexpected(duck_error(duckdb_result_error(&r.r)));
  }
  Prepared p;
  if (duckdb_prepare_extracted_statement(conn_of(c), ex.e, count - 1, &p.p) != DuckDBSuccess)
    return std::unexpected(duck_error(duckdb_prepare_error(p.p)));
  note_transaction(p.p);

  std::vector<SqlArg> args;
  args.reserve(s.args.size());
  for (const auto& a : s.args) {
    auto v = json_to_duckdb_value(a);
    if (!v) return std::unexpected(std::move(v).error());
    args.push_back(std::move(*v));
  }
  const idx_t needed = duckdb_nparams(p.p);
  // Only the last statement's parameters are counted; by now the ones before it have already run.
  if (needed != args.size()) {
    return std::unexpected(
        duck_error(fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", args.size(), needed)));
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (bind(p.p, i + 1, args[i]) != DuckDBSuccess) return std::unexpected(duck_error(duckdb_prepare_error(p.p)));
  }
  Result_ r;
  r.live = true;
  // Streamed, so that the row cap also bounds what the engine materialises.
  if (duckdb_execute_prepared_streaming(p.p, &r.r) != DuckDBSuccess)
    return std::unexpected(duck_error(duckdb_result_error(&r.r)));
  return read_result(r.r, cap);
}

}  // namespace

// Runs when the last holder lets go: each connection keeps a share of the instance, so the
// database closes after its connections.
DuckdbInstance::~DuckdbInstance() {
  if (db_) {
    auto db = static_cast<duckdb_database>(db_);
    duckdb_close(&db);
  }
}

std::expected<std::shared_ptr<DuckdbInstance>, std::string> DuckdbInstance::open(const std::filesystem::path& path) {
  duckdb_config config = nullptr;
  if (duckdb_create_config(&config) != DuckDBSuccess) return std::unexpected(std::string("cannot create configuration"));
  // Lock-down for client SQL; lock_configuration last, so that nothing can undo the rest.
  constexpr std::array<std::pair<const char*, const char*>, 6> kSettings{{
      {"enable_external_access", "false"},
      {"autoinstall_known_extensions", "false"},
      {"autoload_known_extensions", "false"},
      {"allow_community_extensions", "false"},
      {"allow_unsigned_extensions", "false"},
      {"lock_configuration", "true"},
  }};
  // Set on the configuration before the database opens, so no SQL can run ahead of the limits; a
  // setting that is refused stops the open.
  for (auto [name, value] : kSettings) {
    if (duckdb_set_config(config, name, value) != DuckDBSuccess) {
      duckdb_destroy_config(&config);
      return std::unexpected(fmt::format("cannot set {}", name));
    }
  }
  duckdb_database db = nullptr;
  char* err = nullptr;
  const duckdb_state st = duckdb_open_ext(path.c_str(), &db, config, &err);
  duckdb_destroy_config(&config);
  if (st != DuckDBSuccess) {
    std::string why = err ? err : "cannot open database";
    duckdb_free(err);
    return std::unexpected(std::move(why));
  }
  auto instance = std::shared_ptr<DuckdbInstance>(new DuckdbInstance());
  instance->db_ = db;
  return instance;
}

// Leaves the source without a handle, so its destructor disconnects nothing.
DuckdbConnection::DuckdbConnection(DuckdbConnection&& o) noexcept
    : transaction_statement_seen(o.transaction_statement_seen),
      instance_(std::move(o.instance_)),
      conn_(std::exchange(o.conn_, nullptr)) {}

DuckdbConnection& DuckdbConnection::operator=(DuckdbConnection&& o) noexcept {
  // Without this check, moving onto itself would disconnect its own handle. The old connection is
  // closed before its share of the instance is dropped, which may close the database.
  if (this != &o) {
    if (conn_) {
      auto c = static_cast<duckdb_connection>(conn_);
      duckdb_disconnect(&c);
    }
    conn_ = std::exchange(o.conn_, nullptr);
    instance_ = std::move(o.instance_);
    transaction_statement_seen = o.transaction_statement_seen;
  }
  return *this;
}

// The body runs before the members go, so the disconnect comes before the instance share is
// released.
DuckdbConnection::~DuckdbConnection() {
  if (conn_) {
    auto c = static_cast<duckdb_connection>(conn_);
    duckdb_disconnect(&c);
  }
}

std::expected<DuckdbConnection, std::string> DuckdbConnection::connect(std::shared_ptr<DuckdbInstance> instance) {
  duckdb_connection conn = nullptr;
  if (duckdb_connect(db_of(*instance), &conn) != DuckDBSuccess) return std::unexpected(std::string("cannot connect"));
  DuckdbConnection c;
  c.instance_ = std::move(instance);
  c.conn_ = conn;
  return c;
}

bool duckdb_connection_ok(DuckdbConnection& c) {
  // A connection that a client's own BEGIN left inside a transaction is not handed out again:
  // the next batch would run inside it. Closing the connection rolls it back. The probe (two
  // statements) runs only after a client's transaction statement: every other batch ends
  // outside one.
  if (c.handle() == nullptr) return false;
  if (!c.transaction_statement_seen) return true;
  // Cleared before the probe, which does not set it again because `duckdb_exec` does not go
  // through `run_one`.
  c.transaction_statement_seen = false;
  // BEGIN fails inside an open transaction, which makes the answer false; when it succeeds, the
  // ROLLBACK ends the probe's own transaction.
  return duckdb_exec(c, "BEGIN").has_value() && duckdb_exec(c, "ROLLBACK").has_value();
}

// Runs SQL for its effect only. The error text is copied out before the result that holds it is
// destroyed.
std::expected<void, std::string> duckdb_exec(DuckdbConnection& c, const char* sql) {
  Result_ r;
  r.live = true;
  if (duckdb_query(conn_of(c), sql, &r.r) != DuckDBSuccess) {
    const char* err = duckdb_result_error(&r.r);
    return std::unexpected(std::string(err ? err : "query failed"));
  }
  return {};
}

// Reads the first column of the first row; further rows are ignored. A null, or a type other than
// the integers of up to 64 bits, is an error: count(*) is a BIGINT and works, while sum over an
// INTEGER column is a HUGEINT and fails.
std::expected<std::int64_t, std::string> duckdb_query_int(DuckdbConnection& c, const char* sql) {
  Result_ r;
  r.live = true;
  if (duckdb_query(conn_of(c), sql, &r.r) != DuckDBSuccess) {
    const char* err = duckdb_result_error(&r.r);
    return std::unexpected(std::string(err ? err : "query failed"));
  }
  Chunk chunk{duckdb_fetch_chunk(r.r)};
  if (!chunk.c || duckdb_data_chunk_get_size(chunk.c) == 0 || duckdb_column_count(&r.r) == 0)
    return std::unexpected(std::string("Query returned no rows"));
  LogicalType t(duckdb_column_logical_type(&r.r, 0));
  duckdb_vector v = duckdb_data_chunk_get_vector(chunk.c, 0);
  if (valid_at(v, 0)) {
    switch (duckdb_get_type_id(t.t)) {
      case DUCKDB_TYPE_TINYINT: return value_at<std::int8_t>(v, 0);
      case DUCKDB_TYPE_SMALLINT: return value_at<std::int16_t>(v, 0);
      case DUCKDB_TYPE_INTEGER: return value_at<std::int32_t>(v, 0);
      case DUCKDB_TYPE_BIGINT: return value_at<std::int64_t>(v, 0);
      case DUCKDB_TYPE_UTINYINT: return value_at<std::uint8_t>(v, 0);
      case DUCKDB_TYPE_USMALLINT: return value_at<std::uint16_t>(v, 0);
      case DUCKDB_TYPE_UINTEGER: return value_at<std::uint32_t>(v, 0);
      case DUCKDB_TYPE_UBIGINT: return static_cast<std::int64_t>(value_at<std::uint64_t>(v, 0));
      default: break;
    }
  }
  return std::unexpected(std::string("Invalid column type"));
}

Result<SqlArg> json_to_duckdb_value(const codec::Node& value) {
  auto a = to_sql_arg(value);
  if (!a) {
    return std::unexpected(AppError::invalid_request(
        "duckdb args must be primitive (null/bool/number/string); pass JSON.stringify(...) for arrays/objects"));
  }
  return std::move(*a);
}

// For use from another thread than the one running the query, which then ends with an error.
void interrupt_duckdb(DuckdbConnection& c) { duckdb_interrupt(conn_of(c)); }

// Runs a batch in order and stops at the first failure, returning only the error, not the results
// gathered so far. With a mode the batch is wrapped in a transaction that a failure rolls back;
// without one, statements that have committed keep their effect. Which mode was sent makes no
// difference here: each leads to a plain BEGIN.
Result<std::vector<StatementResult>> run_duckdb_statements(DuckdbConnection& c,
                                                           const std::vector<SqlStatement>& statements,
                                                           std::optional<TxMode> mode, std::size_t cap,
                                                           const BatchCancel* cancel) {
  if (mode) {
    if (auto r = duckdb_exec(c, "BEGIN"); !r) return std::unexpected(duck_error(r.error()));
  }
  std::vector<StatementResult> results;
  results.reserve(statements.size());
  for (const auto& s : statements) {
    // Covers a cancel that lands between two statements, when there is no running query to
    // interrupt. A null `cancel` means that this check is skipped.
    auto r = cancel && cancel->cancelled() ? Result<StatementResult>(std::unexpected(duck_error("interrupted")))
                                           : run_one(c, s, cap);
    if (!r) {
      if (mode) (void)duckdb_exec(c, "ROLLBACK");
      return std::unexpected(std::move(r).error());
    }
    results.push_back(std::move(*r));
  }
  if (mode) {
    // A COMMIT can fail too, for instance on a conflict; the ROLLBACK is there so that no
    // transaction stays open on the connection.
    if (auto r = duckdb_exec(c, "COMMIT"); !r) {
      (void)duckdb_exec(c, "ROLLBACK");
      return std::unexpected(duck_error(r.error()));
    }
  }
  return results;
}

std::string duckdb_version() { return duckdb_library_version(); }

}  // namespace kel_ctrl::sqlite
