#pragma once
// JSON writers. `encode(v)` gives an ordered value (declared key order); records and enums
// supply Codec<T>::write / Codec<T>::text. Include only in .cpp files: it pulls in nlohmann.
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec/reader.hpp"

namespace kel_ctrl::codec {

namespace detail {
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T> struct is_vector<std::vector<T>> : std::true_type {};
template <class T> struct is_pair : std::false_type {};
template <class A, class B> struct is_pair<std::pair<A, B>> : std::true_type {};
template <class T> struct is_string_map : std::false_type {};
template <class V> struct is_string_map<std::map<std::string, V>> : std::true_type {};
template <class V> struct is_string_map<std::unordered_map<std::string, V>> : std::true_type {};
}  // namespace detail

template <class T>
nlohmann::ordered_json encode(const T& v) {
  if constexpr (requires(nlohmann::ordered_json& j) { Codec<T>::write(j, v); }) {
    nlohmann::ordered_json j;
    Codec<T>::write(j, v);
    return j;
  } else if constexpr (requires { Codec<T>::text(v); }) {
    return std::string(Codec<T>::text(v));
  } else if constexpr (detail::is_optional<T>::value) {
    if (!v) return nullptr;
    return encode(*v);
  } else if constexpr (detail::is_vector<T>::value) {
    auto a = nlohmann::ordered_json::array();
    for (const auto& item : v) a.push_back(encode(item));
    return a;
  } else if constexpr (detail::is_pair<T>::value) {
    return nlohmann::ordered_json::array({encode(v.first), encode(v.second)});
  } else if constexpr (detail::is_string_map<T>::value) {
    auto o = nlohmann::ordered_json::object();
    for (const auto& [k, item] : v) o[k] = encode(item);
    return o;
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(v)) return nullptr;  // JSON has no NaN or infinity
    return v;
  } else {
    return nlohmann::ordered_json(v);
  }
}

// Declared key order.
template <class T>
nlohmann::ordered_json to_json(const T& v) {
  return encode(v);
}

// Keys of every object in ascending byte order (answers built through a value tree).
template <class T>
nlohmann::json to_sorted_json(const T& v) {
  return nlohmann::json(encode(v));
}

// Compact text; invalid UTF-8 in a string is replaced instead of throwing.
std::string dump_compact(const nlohmann::ordered_json& v);
std::string dump_compact(const nlohmann::json& v);

template <class T>
std::string to_json_text(const T& v) {
  return dump_compact(encode(v));
}

}  // namespace kel_ctrl::codec
