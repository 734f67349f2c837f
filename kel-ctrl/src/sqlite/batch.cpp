/*
 * Holds what surrounds the running of a statement batch: reading requests out of parsed JSON,
 * turning arguments into bindable values, capping rows, writing the answer as JSON and calling a
 * batch off. The record specs and the mode name table drive the codec readers at the end. `cancel`
 * and `attach` meet under one mutex, and whichever comes second calls the interrupt.
 */
#include "sqlite/batch.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "codec/record.hpp"

namespace kel_ctrl::sqlite {

void BatchCancel::cancel() {
  std::lock_guard lock(mu_);
  cancelled_.store(true, std::memory_order_release);
  // Called with the mutex held, so `detach` cannot return while an interrupt is under way. The
  // callback must not call `cancel`, `attach` or `detach` itself, or it would deadlock.
  if (interrupt_) interrupt_();
}

void BatchCancel::attach(std::function<void()> interrupt) {
  std::lock_guard lock(mu_);
  interrupt_ = std::move(interrupt);
  if (cancelled_.load(std::memory_order_acquire)) interrupt_();
}

void BatchCancel::detach() {
  std::lock_guard lock(mu_);
  interrupt_ = nullptr;
}
namespace {

// The order must follow the enum's values, because `text` uses the value as an index.
constexpr std::array<codec::EnumName<TxMode>, 3> kTxModeNames{{
    {"deferred", TxMode::Deferred},
    {"immediate", TxMode::Immediate},
    {"exclusive", TxMode::Exclusive},
}};

const auto& statement_spec() {
  using codec::field;
  // Built on first use and shared by later reads.
  static const auto s = codec::record<SqlStatement>("SqlStatement", field("sql", &SqlStatement::sql),
                                                    field("args", &SqlStatement::args).or_default());
  return s;
}

const auto& exec_spec() {
  using codec::field;
  static const auto s =
      codec::record<ExecRequest>("ExecRequest", field("statements", &ExecRequest::statements),
                                 field("transaction", &ExecRequest::transaction), field("max_rows", &ExecRequest::max_rows));
  return s;
}

}  // namespace

std::size_t row_cap(std::optional<std::uint64_t> max_rows) {
  if (!max_rows) return 1000;
  // A request for 0 rows gets 1, and one for 50000 gets 10000.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*max_rows, 1, 10000));
}

std::string to_json_text(const ExecResponse& r) {
  // Written piece by piece into one buffer sized up front: the rows are JSON text already.
  std::size_t size = 64;
  // An estimate only: one result with 200 bytes of rows and 3 columns gives 64 + 200 + 96 + 48 =
  // 408, and longer column names just make the string grow.
  for (const auto& s : r.results) size += s.rows.inner().size() + 96 + 16 * s.columns.size();
  std::string out;
  out.reserve(size);
  out += "{\"results\":[";
  for (std::size_t i = 0; i < r.results.size(); ++i) {
    const StatementResult& s = r.results[i];
    if (i) out += ',';
    out += "{\"columns\":[";
    for (std::size_t c = 0; c < s.columns.size(); ++c) {
      if (c) out += ',';
      append_json_string(out, s.columns[c]);
    }
    out += "],\"rows\":[";
    out += s.rows.inner();
    out += ']';
    out += fmt::format(",\"rows_affected\":{},\"last_insert_rowid\":", s.rows_affected);
    out += s.last_insert_rowid ? std::to_string(*s.last_insert_rowid) : std::string("null");
    if (s.truncated) out += ",\"truncated\":true";
    out += '}';
  }
  out += fmt::format("],\"elapsed_ms\":{}}}", r.elapsed_ms);
  return out;
}

std::optional<SqlArg> to_sql_arg(const codec::Node& n) {
  using K = codec::Node::Kind;
  SqlArg a;
  switch (n.kind) {
    // A fresh SqlArg already has the Null kind.
    case K::Null: return a;
    case K::Bool:
      a.kind = SqlArg::Kind::Bool;
      a.boolean = n.boolean;
      return a;
    case K::Integer:
      // Negative numbers are read from the signed member, others from the unsigned one.
      // 9223372036854775807 still binds as an integer; one more becomes a real.
      if (n.negative) {
        a.kind = SqlArg::Kind::Integer;
        a.integer = n.integer;
      } else if (n.unsigned_integer <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        a.kind = SqlArg::Kind::Integer;
        a.integer = static_cast<std::int64_t>(n.unsigned_integer);
      } else {
        a.kind = SqlArg::Kind::Real;
        a.real = static_cast<double>(n.unsigned_integer);
      }
      return a;
    case K::Float:
      a.kind = SqlArg::Kind::Real;
      a.real = n.floating;
      return a;
    case K::String:
      a.kind = SqlArg::Kind::Text;
      a.text = n.text;
      return a;
    case K::Array:
    case K::Object: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace kel_ctrl::sqlite

kel_ctrl::codec::Decoded<kel_ctrl::sqlite::SqlStatement> kel_ctrl::codec::Codec<kel_ctrl::sqlite::SqlStatement>::read(
    const Node& n, Context& c) {
  return read_record(sqlite::statement_spec(), n, c);
}
kel_ctrl::codec::Decoded<kel_ctrl::sqlite::ExecRequest> kel_ctrl::codec::Codec<kel_ctrl::sqlite::ExecRequest>::read(
    const Node& n, Context& c) {
  return read_record(sqlite::exec_spec(), n, c);
}

kel_ctrl::codec::Decoded<kel_ctrl::sqlite::TxMode> kel_ctrl::codec::Codec<kel_ctrl::sqlite::TxMode>::read(
    const Node& n, Context& c) {
  return read_enum(n, c, expected, sqlite::kTxModeNames);
}
std::string_view kel_ctrl::codec::Codec<kel_ctrl::sqlite::TxMode>::text(sqlite::TxMode v) {
  return sqlite::kTxModeNames[static_cast<std::size_t>(v)].name;
}
