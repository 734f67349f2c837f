/*
 * Splits a time point into calendar day and time of day and prints both, adding `offset` as given
 * without shifting the time.
 */
#include "utils/utc_text.hpp"

#include <fmt/format.h>

namespace kel_ctrl::utils {

std::string format_rfc3339_utc(std::chrono::sys_time<std::chrono::nanoseconds> t, std::string_view offset) {
  using namespace std::chrono;
  // floor rounds down before 1970 too, so -1 ns falls on 1969-12-31 at 23:59:59.999999999.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> hms{t - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  const auto nanos = hms.subseconds().count();
  // 120,000,000 ns gives ".120", 5,000 ns ".000005" and 1,500 ns ".000001500".
  if (nanos != 0 && nanos % 1'000'000 == 0) {
    out += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos != 0 && nanos % 1'000 == 0) {
    out += fmt::format(".{:06}", nanos / 1'000);
  } else if (nanos != 0) {
    out += fmt::format(".{:09}", nanos);
  }
  out += offset;
  return out;
}

}  // namespace kel_ctrl::utils
