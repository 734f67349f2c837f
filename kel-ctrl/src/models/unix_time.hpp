#pragma once
// `unix_time`: a wall-clock time as the whole seconds since 1970-01-01T00:00:00Z. Every
// system_clock time point read or written through the codec takes this form.
#include <chrono>
#include <cstdint>
#include <optional>

#include "codec/reader.hpp"

namespace kel_ctrl::models {

using WallTime = std::chrono::system_clock::time_point;

// The fraction of a second is dropped; a time before the epoch is written as 0.
std::uint64_t to_unix_seconds(WallTime t);
// None when the clock cannot hold the epoch plus that many seconds.
std::optional<WallTime> from_unix_seconds(std::uint64_t seconds);

}  // namespace kel_ctrl::models

namespace kel_ctrl::codec {
template <>
struct Codec<models::WallTime> {
  static constexpr std::string_view expected = "u64";
  static Decoded<models::WallTime> read(const Node& n, Context& c);
  static void write(nlohmann::ordered_json& out, const models::WallTime& v);
};
}  // namespace kel_ctrl::codec
