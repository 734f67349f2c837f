/*
 * Converts between clock times and whole Unix seconds, and gives the codec its read and write for
 * such times. Reading goes through the plain u64 codec and then a range check, so a number can be
 * well formed and still be refused.
 */
#include "models/unix_time.hpp"

#include <limits>

#include "codec/writer.hpp"

namespace kel_ctrl::models {

std::uint64_t to_unix_seconds(WallTime t) {
  // Rounds down, so 1.9 s gives 1 and -0.5 s gives -1, which the next line turns into 0.
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::optional<WallTime> from_unix_seconds(std::uint64_t seconds) {
  using Rep = WallTime::duration::rep;
  // The check has to come before the conversion to the clock's finer ticks, where a larger value
  // would overflow signed arithmetic. A 64-bit nanosecond clock allows up to 9223372036 seconds.
  constexpr auto kMaxSeconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(WallTime::duration::max()).count());
  static_assert(std::numeric_limits<Rep>::is_signed);
  if (seconds > kMaxSeconds) return std::nullopt;
  return WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds))));
}

}  // namespace kel_ctrl::models

namespace kel_ctrl::codec {

Decoded<models::WallTime> Codec<models::WallTime>::read(const Node& n, Context& c) {
  auto secs = Codec<std::uint64_t>::read(n, c);
  if (!secs) return std::unexpected(std::move(secs).error());
  auto t = models::from_unix_seconds(*secs);
  if (!t) return std::unexpected(c.invalid_value(n, "seconds since the Unix epoch that the clock can hold"));
  return *t;
}

void Codec<models::WallTime>::write(nlohmann::ordered_json& out, const models::WallTime& v) {
  out = models::to_unix_seconds(v);
}

}  // namespace kel_ctrl::codec
