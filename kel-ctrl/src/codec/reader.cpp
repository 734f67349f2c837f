/*
 * Implements the scalar readers, the enum name reader and the error texts they share. A reader
 * returns either its value or an error built by Context, which records the path of the steps open
 * at that moment. Errors must therefore be built before those steps close, or the path comes out
 * too short.
 */
#include "codec/reader.hpp"

#include <fmt/format.h>

namespace kel_ctrl::codec {

std::string Context::path() const {
  std::string out;
  for (const auto& s : path_) {
    if (s.is_key) {
      // The dot goes only before a key that follows something: key a, index 0, key b gives
      // "a[0].b".
      if (!out.empty()) out += '.';
      out += s.key;
    } else {
      out += fmt::format("[{}]", s.index);
    }
  }
  return out;
}

DecodeError Context::error(Position pos, std::string message, DecodeError::Kind kind) const {
  std::optional<Position> p;
  if (pos.line != 0) p = pos;
  return DecodeError{kind, path(), std::move(message), p};
}

DecodeError Context::invalid_type(const Node& at, std::string_view expected) const {
  return error(at, fmt::format("invalid type: {}, expected {}", describe(at), expected));
}

DecodeError Context::invalid_value(const Node& at, std::string_view expected) const {
  return error(at, fmt::format("invalid value: {}, expected {}", describe(at), expected));
}

Decoded<std::string> Codec<std::string>::read(const Node& n, Context& c) {
  if (n.kind == Node::Kind::String) return n.text;
  // YAML scalars read as strings whatever they look like (`id: 123`).
  if (n.is_yaml() && n.is_scalar()) return n.text;
  return std::unexpected(c.invalid_type(n, expected));
}

Decoded<bool> Codec<bool>::read(const Node& n, Context& c) {
  if (n.kind == Node::Kind::Bool) return n.boolean;
  return std::unexpected(c.invalid_type(n, expected));
}

Decoded<double> Codec<double>::read(const Node& n, Context& c) {
  if (n.kind == Node::Kind::Float) return n.floating;
  // Integers are accepted too, but above 2^53 they may round: 9007199254740993 becomes
  // 9007199254740992.
  if (n.kind == Node::Kind::Integer)
    return n.negative ? static_cast<double>(n.integer) : static_cast<double>(n.unsigned_integer);
  return std::unexpected(c.invalid_type(n, expected));
}

std::string one_of(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

namespace detail {

DecodeError unknown_variant(const Context& c, Position pos, std::string_view got,
                            std::span<const std::string_view> names) {
  return c.error(pos, fmt::format("unknown variant `{}`, expected {}", got, one_of(names)));
}

// The returned name is a view into the node's own text or key, so the node must outlive it.
Decoded<VariantName> variant_name(const Node& n, Context& c, std::string_view expected) {
  if (n.kind == Node::Kind::String) return VariantName{n.text, n.position};
  // A plain YAML 5 gives the name "5"; an empty value falls through to the invalid type error.
  if (n.is_yaml() && n.is_scalar() && n.style != ScalarStyle::Empty) return VariantName{n.text, n.position};
  if (n.kind == Node::Kind::Object) {
    if (n.members.size() != 1 || !n.members[0].key_is_scalar)
      return std::unexpected(c.invalid_value(n, "map with a single key"));
    const Member& m = n.members[0];
    // {"a": null} gives the name a, while {"a": 1} is refused with "invalid type: integer `1`,
    // expected unit".
    if (!m.value.is_null()) return std::unexpected(c.invalid_type(m.value, "unit"));
    return VariantName{m.key, m.key_position};
  }
  return std::unexpected(c.invalid_type(n, expected));
}

}  // namespace detail
}  // namespace kel_ctrl::codec
