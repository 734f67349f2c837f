#pragma once
// Typed readers over the codec's tree. `Codec<T>::read(node, ctx)` reads one value; records and
// enums declare their Codec in their own headers (see record.hpp and enum_names.hpp).
#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "codec/node.hpp"

namespace kel_ctrl::codec {

// The path of the value being read, for refusals such as `mounts[0].host_path: ...`.
class Context {
 public:
  // RAII step into an object key or an array index.
  class Step {
   public:
    Step(Context& c, std::string_view key) : c_(c) { c_.path_.push_back(Segment{std::string(key), 0, true}); }
    Step(Context& c, std::size_t index) : c_(c) { c_.path_.push_back(Segment{{}, index, false}); }
    ~Step() { c_.path_.pop_back(); }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

   private:
    Context& c_;
  };

  std::string path() const;

  // A Data refusal at `pos` with the current path.
  DecodeError error(Position pos, std::string message, DecodeError::Kind kind = DecodeError::Kind::Data) const;
  DecodeError error(const Node& at, std::string message) const { return error(at.position, std::move(message)); }
  // "invalid type: <what the node is>, expected <expected>"
  DecodeError invalid_type(const Node& at, std::string_view expected) const;
  // "invalid value: <what the node is>, expected <expected>"
  DecodeError invalid_value(const Node& at, std::string_view expected) const;

 private:
  struct Segment {
    std::string key;
    std::size_t index;
    bool is_key;
  };
  std::vector<Segment> path_;
};

// Specialised per type: `static Decoded<T> read(const Node&, Context&)` and
// `static constexpr std::string_view expected` (what a refusal says was expected: "a string",
// "u16", "struct T"); writable types add `write` (records) or `text` (enums).
template <class T>
struct Codec;

template <class T>
concept Readable = requires(const Node& n, Context& c) {
  { Codec<T>::read(n, c) } -> std::same_as<Decoded<T>>;
};

// ---- scalars ---------------------------------------------------------------------------

template <>
struct Codec<std::string> {
  static constexpr std::string_view expected = "a string";
  static Decoded<std::string> read(const Node& n, Context& c);
};

template <>
struct Codec<bool> {
  static constexpr std::string_view expected = "a boolean";
  static Decoded<bool> read(const Node& n, Context& c);
};

template <>
struct Codec<double> {
  static constexpr std::string_view expected = "f64";
  static Decoded<double> read(const Node& n, Context& c);
};

namespace detail {
template <class I>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else return "i64";
}
}  // namespace detail

template <class I>
  requires(std::integral<I> && !std::same_as<I, bool> && !std::same_as<I, char>)
struct Codec<I> {
  static constexpr std::string_view expected = detail::int_name<I>();
  static Decoded<I> read(const Node& n, Context& c) {
    if (n.kind != Node::Kind::Integer) return std::unexpected(c.invalid_type(n, expected));
    if (n.negative) {
      if constexpr (std::is_signed_v<I>) {
        if (n.integer >= std::numeric_limits<I>::min()) return static_cast<I>(n.integer);
      }
    } else if (n.unsigned_integer <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
      return static_cast<I>(n.unsigned_integer);
    }
    return std::unexpected(c.invalid_value(n, expected));
  }
};

// ---- containers ------------------------------------------------------------------------

// Null (or a YAML written-out null) is no value; an empty YAML value is none too.
template <class T>
struct Codec<std::optional<T>> {
  static constexpr std::string_view expected = Codec<T>::expected;
  static Decoded<std::optional<T>> read(const Node& n, Context& c) {
    if (n.is_null()) return std::optional<T>{};
    auto v = Codec<T>::read(n, c);
    if (!v) return std::unexpected(std::move(v).error());
    return std::optional<T>(std::move(*v));
  }
};

// A YAML empty value (`key:`) reads as an empty list; a written-out null is refused.
template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view expected = "a sequence";
  static Decoded<std::vector<T>> read(const Node& n, Context& c) {
    std::vector<T> out;
    if (n.is_null() && n.style == ScalarStyle::Empty) return out;
    if (n.kind != Node::Kind::Array) return std::unexpected(c.invalid_type(n, expected));
    out.reserve(n.items.size());
    for (std::size_t i = 0; i < n.items.size(); ++i) {
      Context::Step step(c, i);
      auto v = Codec<T>::read(n.items[i], c);
      if (!v) return std::unexpected(std::move(v).error());
      out.push_back(std::move(*v));
    }
    return out;
  }
};

namespace detail {
// Map keys are texts; a repeated key keeps its last value, as map readers do.
template <class M>
Decoded<M> read_map(const Node& n, Context& c) {
  M out;
  if (n.is_null() && n.style == ScalarStyle::Empty) return out;
  if (n.kind != Node::Kind::Object) return std::unexpected(c.invalid_type(n, "a map"));
  for (const auto& m : n.members) {
    if (!m.key_is_scalar) {
      return std::unexpected(c.error(m.key_position, "invalid type: map, expected a string"));
    }
    Context::Step step(c, m.key);
    auto v = Codec<typename M::mapped_type>::read(m.value, c);
    if (!v) return std::unexpected(std::move(v).error());
    out.insert_or_assign(m.key, std::move(*v));
  }
  return out;
}
}  // namespace detail

template <class V>
struct Codec<std::map<std::string, V>> {
  static constexpr std::string_view expected = "a map";
  static Decoded<std::map<std::string, V>> read(const Node& n, Context& c) {
    return detail::read_map<std::map<std::string, V>>(n, c);
  }
};

template <class V>
struct Codec<std::unordered_map<std::string, V>> {
  static constexpr std::string_view expected = "a map";
  static Decoded<std::unordered_map<std::string, V>> read(const Node& n, Context& c) {
    return detail::read_map<std::unordered_map<std::string, V>>(n, c);
  }
};

// A pair is a sequence of exactly two values.
template <class A, class B>
struct Codec<std::pair<A, B>> {
  static constexpr std::string_view expected = "a tuple of size 2";
  static Decoded<std::pair<A, B>> read(const Node& n, Context& c) {
    if (n.kind != Node::Kind::Array) return std::unexpected(c.invalid_type(n, expected));
    if (n.items.size() != 2) {
      return std::unexpected(c.error(n, "invalid length " + std::to_string(n.items.size()) + ", expected " +
                                            std::string(expected)));
    }
    Decoded<A> a = [&] { Context::Step s(c, std::size_t{0}); return Codec<A>::read(n.items[0], c); }();
    if (!a) return std::unexpected(std::move(a).error());
    Decoded<B> b = [&] { Context::Step s(c, std::size_t{1}); return Codec<B>::read(n.items[1], c); }();
    if (!b) return std::unexpected(std::move(b).error());
    return std::pair<A, B>(std::move(*a), std::move(*b));
  }
};

// ---- enums -----------------------------------------------------------------------------

template <class E>
struct EnumName {
  std::string_view name;
  E value;
};

// "`a`, `b`, `c`" as the unknown-variant refusal lists them.
std::string one_of(std::span<const std::string_view> names);

namespace detail {
DecodeError unknown_variant(const Context& c, Position pos, std::string_view got,
                            std::span<const std::string_view> names);
struct VariantName {
  std::string_view name;
  Position position;
};
// The variant name of an enum value: a string, or an object whose one key is the name and
// whose value is null.
Decoded<VariantName> variant_name(const Node& n, Context& c, std::string_view expected);
}  // namespace detail

// Reads an enum from its accepted names, listed in the order a refusal names them;
// `expected` is "enum T".
template <class E, std::size_t N>
Decoded<E> read_enum(const Node& n, Context& c, std::string_view expected,
                     const std::array<EnumName<E>, N>& accepted) {
  auto name_node = detail::variant_name(n, c, expected);
  if (!name_node) return std::unexpected(std::move(name_node).error());
  for (const auto& a : accepted)
    if (a.name == name_node->name) return a.value;
  std::array<std::string_view, N> names;
  for (std::size_t i = 0; i < N; ++i) names[i] = accepted[i].name;
  return std::unexpected(detail::unknown_variant(c, name_node->position, name_node->name, names));
}

// ---- entry points ----------------------------------------------------------------------

template <Readable T>
Decoded<T> read_node(const Node& node) {
  Context ctx;
  return Codec<T>::read(node, ctx);
}

// A parse result read as T.
template <Readable T>
Decoded<T> read_parsed(const Decoded<Node>& node) {
  if (!node) return std::unexpected(node.error());
  return read_node<T>(*node);
}

// A JSON body: syntax refusals have Kind::Syntax, the rest Kind::Data (or Kind::Invalid).
template <Readable T>
Decoded<T> read_json(std::string_view text) {
  return read_parsed<T>(parse_json_text(text));
}

// A JSON body read for its shape: the same refusals, every string field empty.
template <Readable T>
Decoded<T> read_json_shape(std::string_view text) {
  return read_parsed<T>(parse_json_shape(text));
}

// An already parsed JSON value (no positions; a repeated key has already kept its last value).
template <Readable T>
Decoded<T> read_json_value(const nlohmann::json& value) {
  return read_parsed<T>(from_json_value(value));
}

// The first YAML document of `text`.
template <Readable T>
Decoded<T> read_yaml(std::string_view text) {
  return read_parsed<T>(parse_yaml_text(text));
}

template <Readable T>
Decoded<T> read_yaml_node(const YAML::Node& value) {
  return read_parsed<T>(from_yaml_node(value));
}

}  // namespace kel_ctrl::codec

// In a header, at global scope: the reader and writer of a record type.
#define KEL_CODEC_DECLARE_RECORD(TYPE, NAME)                                                  \
  namespace kel_ctrl::codec {                                                                 \
  template <>                                                                                 \
  struct Codec<TYPE> {                                                                        \
    static constexpr std::string_view expected = "struct " NAME;                             \
    static Decoded<TYPE> read(const Node& n, Context& c);                                     \
    static void write(nlohmann::ordered_json& out, const TYPE& v);                            \
  };                                                                                          \
  }

// In a header, at global scope: the reader and written form of an enum.
#define KEL_CODEC_DECLARE_ENUM(TYPE, NAME)                                                    \
  namespace kel_ctrl::codec {                                                                 \
  template <>                                                                                 \
  struct Codec<TYPE> {                                                                        \
    static constexpr std::string_view expected = "enum " NAME;                               \
    static Decoded<TYPE> read(const Node& n, Context& c);                                     \
    static std::string_view text(TYPE v);                                                     \
  };                                                                                          \
  }
