#pragma once
// Statement batches: what a client sends (statements with positional arguments, a transaction
// mode, a row cap) and what each statement answers. Shared by both engines.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec/node.hpp"
#include "codec/reader.hpp"
#include "sqlite/json_rows.hpp"

namespace kel_ctrl::sqlite {

enum class TxMode : std::uint8_t { Deferred, Immediate, Exclusive };

struct SqlStatement {
  std::string sql;
  // Kept as parsed, so that a number's written form (1 or 1.0) decides how it binds.
  std::vector<codec::Node> args;
};

struct ExecRequest {
  std::vector<SqlStatement> statements;
  std::optional<TxMode> transaction;
  std::optional<std::uint64_t> max_rows;
};

struct StatementResult {
  std::vector<std::string> columns;
  JsonRows rows;
  std::uint64_t rows_affected = 0;
  std::optional<std::int64_t> last_insert_rowid;
  bool truncated = false;
};

struct ExecResponse {
  std::vector<StatementResult> results;
  std::uint64_t elapsed_ms = 0;
};

// Calls a batch off from another thread (its client left): the statement running is
// interrupted through the engine and no further one starts, so its connection goes back to the
// pool instead of working for nobody.
class BatchCancel {
 public:
  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // The runner's side, around the batch: `interrupt` stops the connection's running statement
  // (safe from any thread), called at once when the batch was called off already.
  void attach(std::function<void()> interrupt);
  void detach();

 private:
  std::mutex mu_;  // held for the hand-over of `interrupt_` and its call
  std::function<void()> interrupt_;
  std::atomic<bool> cancelled_{false};
};

// 1000 when absent, else clamped to 1..=10000.
std::size_t row_cap(std::optional<std::uint64_t> max_rows);

// Compact JSON: results (each statement's keys in order, `truncated` only when true), elapsed_ms.
std::string to_json_text(const ExecResponse& r);

// An argument for binding: JSON null, booleans, numbers and strings; arrays and objects refuse.
struct SqlArg {
  enum class Kind : std::uint8_t { Null, Bool, Integer, Real, Text } kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  double real = 0;
  std::string text;
};
// An integer written without fraction or exponent and within the signed 64-bit range binds as
// an integer; every other number as the nearest double. nullopt for an array or object.
std::optional<SqlArg> to_sql_arg(const codec::Node& n);

}  // namespace kel_ctrl::sqlite

KEL_CODEC_DECLARE_ENUM(kel_ctrl::sqlite::TxMode, "TxMode")

namespace kel_ctrl::codec {
// Request bodies: read only.
template <>
struct Codec<sqlite::SqlStatement> {
  static constexpr std::string_view expected = "struct SqlStatement";
  static Decoded<sqlite::SqlStatement> read(const Node& n, Context& c);
};
template <>
struct Codec<sqlite::ExecRequest> {
  static constexpr std::string_view expected = "struct ExecRequest";
  static Decoded<sqlite::ExecRequest> read(const Node& n, Context& c);
};

// Any JSON value, kept as parsed.
template <>
struct Codec<Node> {
  static constexpr std::string_view expected = "any valid JSON value";
  static Decoded<Node> read(const Node& n, Context&) { return n; }
};
}  // namespace kel_ctrl::codec
