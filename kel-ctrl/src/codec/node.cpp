/*
 * Turns an already parsed nlohmann value into the Node tree, and words a node's kind and value for
 * error messages. from_json_value starts convert at depth 0; convert calls itself for array items
 * and object members, and the first error from below ends the whole conversion. Positions stay at
 * their defaults throughout.
 */
#include "codec/node.hpp"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "utils/debug_quote.hpp"

namespace kel_ctrl::codec {
namespace {

// Shortest round-trip form, always with a decimal point or exponent ("4000000000.0").
std::string float_text(double d) {
  // NaN and the infinities must return early: their formatted text has no '.' or 'e', so they
  // would gain a ".0" below.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

Decoded<Node> convert(const nlohmann::json& v, std::size_t depth) {
  // The root is depth 0, so a value inside 128 nested containers is accepted and one inside 129 is
  // refused.
  if (depth > kMaxDepth) {
    return std::unexpected(DecodeError{DecodeError::Kind::Data, {}, "recursion limit exceeded", std::nullopt});
  }
  Node n;
  n.source = Source::JsonValue;
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: n.kind = Node::Kind::Null; break;
    case T::boolean: n.kind = Node::Kind::Bool; n.boolean = v.get<bool>(); break;
    case T::number_unsigned:
      n.kind = Node::Kind::Integer;
      n.unsigned_integer = v.get<std::uint64_t>();
      break;
    case T::number_integer: {
      n.kind = Node::Kind::Integer;
      auto i = v.get<std::int64_t>();
      n.negative = i < 0;
      // The sign selects the field: -3 goes to integer, while a signed 5 goes to unsigned_integer,
      // which is where describe and the integer reader look when negative is false.
      if (i < 0) n.integer = i; else n.unsigned_integer = static_cast<std::uint64_t>(i);
      break;
    }
    case T::number_float: n.kind = Node::Kind::Float; n.floating = v.get<double>(); break;
    case T::string: n.kind = Node::Kind::String; n.text = v.get_ref<const std::string&>(); break;
    case T::binary:
      n.kind = Node::Kind::Array;
      // Each byte becomes an integer from 0 to 255, so binary data reads like an array of numbers.
      for (auto b : v.get_binary()) {
        Node item;
        item.source = Source::JsonValue;
        item.kind = Node::Kind::Integer;
        item.unsigned_integer = b;
        n.items.push_back(std::move(item));
      }
      break;
    case T::array:
      n.kind = Node::Kind::Array;
      for (const auto& item : v) {
        auto c = convert(item, depth + 1);
        if (!c) return c;
        n.items.push_back(std::move(*c));
      }
      break;
    case T::object:
      n.kind = Node::Kind::Object;
      for (const auto& [key, item] : v.items()) {
        auto c = convert(item, depth + 1);
        if (!c) return c;
        n.members.push_back(Member{key, true, {}, std::move(*c)});
      }
      break;
  }
  return n;
}

}  // namespace

Decoded<Node> from_json_value(const nlohmann::json& value) { return convert(value, 0); }

std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return fmt::format("boolean `{}`", n.boolean);
    case Node::Kind::Integer:
      return n.negative ? fmt::format("integer `{}`", n.integer) : fmt::format("integer `{}`", n.unsigned_integer);
    case Node::Kind::Float: return fmt::format("floating point `{}`", float_text(n.floating));
    case Node::Kind::String: return "string " + utils::debug_quoted(n.text);
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
  }
  return "value";
}

}  // namespace kel_ctrl::codec
