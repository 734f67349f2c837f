#pragma once
// The sandbox store keeps a record's parse only once the record file's times are 50 ms behind the
// clock (file times advance in coarse ticks). Tests wait for that moment instead of sleeping.
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <thread>

namespace kel_ctrl::test {

inline constexpr std::chrono::nanoseconds kRecordSettleTime = std::chrono::milliseconds(50);

// How far the file's newer time (modification or change) is behind the clock; none when the
// file is missing.
inline std::optional<std::chrono::nanoseconds> file_time_age(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  const auto ns = [](const timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return std::chrono::nanoseconds(ns(now) - std::max(ns(st.st_mtim), ns(st.st_ctim)));
}

// Waits until the file is settled; false when it is missing or `limit` passed first.
inline bool wait_until_settled(const std::filesystem::path& file,
                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto age = file_time_age(file);
    if (!age) return false;
    if (*age >= kRecordSettleTime) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(kRecordSettleTime - *age, kRecordSettleTime));
  }
}

}  // namespace kel_ctrl::test
