#pragma once
// RFC 3339 date-times in UTC as the records and messages write them.
#include <chrono>
#include <string>
#include <string_view>

namespace kel_ctrl::utils {

// Date, "T", time to the second, a fraction of 3, 6 or 9 digits (the fewest that hold the
// value exactly, none for a whole second), then `offset` ("Z" or "+00:00").
std::string format_rfc3339_utc(std::chrono::sys_time<std::chrono::nanoseconds> t, std::string_view offset);

}  // namespace kel_ctrl::utils
