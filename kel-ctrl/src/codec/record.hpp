#pragma once
// Records declared once, read and written from that one declaration:
//
//   const auto& spec() {
//     static const auto s = record<MountConfig>("MountConfig",
//         field("host_path", &MountConfig::host_path).alias("hostPath"),
//         field("read_only", &MountConfig::read_only).or_default());
//     return s;
//   }
//   KEL_CODEC_DEFINE_RECORD(models::MountConfig, spec())
//
// Reading: keys in document order; unknown keys skipped; a key (or an alias) given twice is
// "duplicate field `key`"; after the object, the first missing required field in declaration
// order is "missing field `key`". std::optional members are optional and null reads as absent.
// Include only in .cpp files.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "codec/reader.hpp"
#include "codec/writer.hpp"

namespace kel_ctrl::codec {

enum class WhenAbsent : std::uint8_t {
  Refuse,   // "missing field `key`"
  Default,  // the configured default, else the member's own initializer
};

enum class WriteRule : std::uint8_t { Always, SkipIfNone, SkipIfEmpty, Never };

template <class T, class M>
struct Field {
  using Value = M;

  std::string_view key;
  M T::*member = nullptr;
  std::array<std::string_view, 3> aliases{};
  std::size_t alias_count = 0;
  WhenAbsent absent = detail::is_optional<M>::value ? WhenAbsent::Default : WhenAbsent::Refuse;
  std::optional<M> default_value;
  bool null_is_absent = true;  // std::optional members only
  WriteRule write_rule = WriteRule::Always;
  // Replaces the value reader; called with nullptr when the key is absent.
  Decoded<M> (*reader)(const Node*, Context&) = nullptr;
  // Runs after a successful read of a present value.
  std::optional<DecodeError> (*check)(const M&, const Node&, Context&) = nullptr;
  nlohmann::ordered_json (*writer)(const M&) = nullptr;

  Field alias(std::string_view a) const {
    Field f = *this;
    f.aliases.at(f.alias_count++) = a;
    return f;
  }
  // Absent: keep the member's own initializer.
  Field or_default() const {
    Field f = *this;
    f.absent = WhenAbsent::Default;
    return f;
  }
  Field or_value(M v) const {
    Field f = or_default();
    f.default_value = std::move(v);
    return f;
  }
  // An optional field whose null is a wrong type, not absence.
  Field null_refused() const {
    Field f = *this;
    f.null_is_absent = false;
    return f;
  }
  Field read_with(Decoded<M> (*fn)(const Node*, Context&)) const {
    Field f = *this;
    f.reader = fn;
    return f;
  }
  Field check_with(std::optional<DecodeError> (*fn)(const M&, const Node&, Context&)) const {
    Field f = *this;
    f.check = fn;
    return f;
  }
  Field write_with(nlohmann::ordered_json (*fn)(const M&)) const {
    Field f = *this;
    f.writer = fn;
    return f;
  }
  Field skip_if_none() const { return with_rule(WriteRule::SkipIfNone); }
  Field skip_if_empty() const { return with_rule(WriteRule::SkipIfEmpty); }
  Field read_only() const { return with_rule(WriteRule::Never); }

  bool matches(std::string_view k) const {
    if (k == key) return true;
    for (std::size_t i = 0; i < alias_count; ++i)
      if (k == aliases[i]) return true;
    return false;
  }

 private:
  Field with_rule(WriteRule r) const {
    Field f = *this;
    f.write_rule = r;
    return f;
  }
};

template <class T, class M>
Field<T, M> field(std::string_view key, M T::*member) {
  Field<T, M> f;
  f.key = key;
  f.member = member;
  return f;
}

template <class T, class... F>
struct RecordSpec {
  std::string_view name;  // "MountConfig": refusals say "struct MountConfig"
  bool positional;        // also read from an array of the values in declaration order
  std::tuple<F...> fields;
};

template <class T, class... F>
RecordSpec<T, F...> record(std::string_view name, F... fields) {
  return {name, false, std::tuple<F...>(std::move(fields)...)};
}

template <class T, class... F>
RecordSpec<T, F...> positional_record(std::string_view name, F... fields) {
  return {name, true, std::tuple<F...>(std::move(fields)...)};
}

namespace detail {

template <class Tuple, class Fn>
void for_each_field(const Tuple& t, Fn&& fn) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (fn(std::integral_constant<std::size_t, I>{}, std::get<I>(t)), ...);
  }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <class T, class M>
std::optional<DecodeError> read_present(const Field<T, M>& f, T& out, const Node& n, Context& c) {
  Decoded<M> v = [&]() -> Decoded<M> {
    if (f.reader) return f.reader(&n, c);
    if constexpr (is_optional<M>::value) {
      if (!f.null_is_absent) {
        auto inner = Codec<typename M::value_type>::read(n, c);
        if (!inner) return std::unexpected(std::move(inner).error());
        return M(std::move(*inner));
      }
    }
    return Codec<M>::read(n, c);
  }();
  if (!v) return std::move(v).error();
  if (f.check) {
    if (auto e = f.check(*v, n, c)) return e;
  }
  out.*(f.member) = std::move(*v);
  return std::nullopt;
}

// `missing` is the refusal to give when the field is required.
template <class T, class M, class Missing>
std::optional<DecodeError> read_absent(const Field<T, M>& f, T& out, Context& c, Missing&& missing) {
  if (f.reader) {
    auto v = f.reader(nullptr, c);
    if (!v) return std::move(v).error();
    out.*(f.member) = std::move(*v);
    return std::nullopt;
  }
  if (f.absent == WhenAbsent::Refuse) return missing();
  if (f.default_value) out.*(f.member) = *f.default_value;
  return std::nullopt;
}

}  // namespace detail

template <class T, class... F>
Decoded<T> read_record(const RecordSpec<T, F...>& spec, const Node& n, Context& c) {
  constexpr std::size_t kCount = sizeof...(F);
  T out{};
  std::optional<DecodeError> err;

  // An empty YAML document or value reads as a mapping without keys.
  if (n.kind == Node::Kind::Object || (n.is_null() && n.style == ScalarStyle::Empty)) {
    std::array<bool, kCount> seen{};
    for (const Member& m : n.members) {
      if (!m.key_is_scalar) continue;
      bool matched = false;
      detail::for_each_field(spec.fields, [&](auto index, const auto& f) {
        constexpr std::size_t I = decltype(index)::value;
        if (matched || !f.matches(m.key)) return;
        matched = true;
        if (seen[I]) {
          err = c.error(m.key_position, fmt::format("duplicate field `{}`", f.key));
          return;
        }
        seen[I] = true;
        Context::Step step(c, m.key);
        err = detail::read_present(f, out, m.value, c);
      });
      if (err) return std::unexpected(std::move(*err));
    }
    detail::for_each_field(spec.fields, [&](auto index, const auto& f) {
      if (err || seen[decltype(index)::value]) return;
      err = detail::read_absent(f, out, c, [&] { return c.error(n, fmt::format("missing field `{}`", f.key)); });
    });
    if (err) return std::unexpected(std::move(*err));
    return out;
  }

  if (n.kind == Node::Kind::Array && spec.positional) {
    auto length_error = [&] {
      return c.error(n, fmt::format("invalid length {}, expected struct {} with {} elements", n.items.size(),
                                    spec.name, kCount));
    };
    if (n.items.size() > kCount) return std::unexpected(length_error());
    detail::for_each_field(spec.fields, [&](auto index, const auto& f) {
      constexpr std::size_t I = decltype(index)::value;
      if (err) return;
      if (I < n.items.size()) {
        Context::Step step(c, I);
        err = detail::read_present(f, out, n.items[I], c);
      } else {
        err = detail::read_absent(f, out, c, length_error);
      }
    });
    if (err) return std::unexpected(std::move(*err));
    return out;
  }

  return std::unexpected(c.invalid_type(n, fmt::format("struct {}", spec.name)));
}

template <class T, class... F>
nlohmann::ordered_json write_record(const RecordSpec<T, F...>& spec, const T& v) {
  auto out = nlohmann::ordered_json::object();
  detail::for_each_field(spec.fields, [&](auto, const auto& f) {
    const auto& value = v.*(f.member);
    using M = std::remove_cvref_t<decltype(value)>;
    switch (f.write_rule) {
      case WriteRule::Never: return;
      case WriteRule::SkipIfNone:
        if constexpr (detail::is_optional<M>::value) {
          if (!value) return;
        }
        break;
      case WriteRule::SkipIfEmpty:
        if constexpr (requires { value.empty(); }) {
          if (value.empty()) return;
        } else if constexpr (detail::is_optional<M>::value) {
          if (!value) return;
        }
        break;
      case WriteRule::Always: break;
    }
    out[std::string(f.key)] = f.writer ? f.writer(value) : encode(value);
  });
  return out;
}

}  // namespace kel_ctrl::codec

// In the .cpp, at global scope: both from one RecordSpec expression.
#define KEL_CODEC_DEFINE_RECORD(TYPE, SPEC)                                                   \
  kel_ctrl::codec::Decoded<TYPE> kel_ctrl::codec::Codec<TYPE>::read(const Node& n, Context& c) { \
    return read_record(SPEC, n, c);                                                           \
  }                                                                                           \
  void kel_ctrl::codec::Codec<TYPE>::write(nlohmann::ordered_json& out, const TYPE& v) {      \
    out = write_record(SPEC, v);                                                              \
  }
