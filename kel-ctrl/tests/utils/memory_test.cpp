/*
 * Checks parse_memory_to_bytes with one table of sizes, where nullopt means that the text must be
 * refused.
 */
#include <gtest/gtest.h>

#include <limits>

#include "utils/memory.hpp"

namespace kel_ctrl::utils {
namespace {

TEST(ParseMemoryToBytes, UnitsBlanksAndRefusals) {
  constexpr std::uint64_t kG = 1ull << 30, kM = 1ull << 20, kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string_view in;
    std::optional<std::uint64_t> want;
  };
  // Two kinds of overflow differ. 17179869184g is 2^34 * 2^30 = 2^64, one above kMax, and is
  // clamped to kMax; 18446744073709551616 is also 2^64, but there the digits alone do not fit, so
  // it is refused. Units are powers of 1024 and may be left out, as in 123.
  const Case cases[] = {
      {"4g", 4 * kG}, {"4G", 4 * kG}, {"4gb", 4 * kG}, {"4 GB", 4 * kG}, {"+4g", 4 * kG},
      {"512m", 512 * kM}, {"512MB", 512 * kM}, {"1k", 1024}, {"1Kb", 1024}, {"123", 123},
      {"0", 0}, {"0g", 0}, {" \t4g\n", 4 * kG}, {"\u00a04g\u3000", 4 * kG},
      {"18446744073709551615", kMax},
      {"17179869184g", kMax},                      // 2^34 GiB saturates
      {"17179869183g", 17179869183ull * kG},       // one less fits exactly
      {"", std::nullopt}, {"   ", std::nullopt}, {"g", std::nullopt}, {"gb", std::nullopt},
      {"+", std::nullopt}, {"-", std::nullopt}, {"+g", std::nullopt}, {"-1g", std::nullopt},
      {"1.5g", std::nullopt}, {"1t", std::nullopt}, {"1b", std::nullopt}, {"1kib", std::nullopt},
      {"k5", std::nullopt}, {"1 2g", std::nullopt}, {"1_000", std::nullopt}, {"++1", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"1\u212a", std::nullopt},  // the Kelvin sign only lower-cases to k; it is no unit
  };
  // The quotes in the message make blank or empty inputs visible when a case fails.
  for (const auto& c : cases) EXPECT_EQ(parse_memory_to_bytes(c.in), c.want) << "'" << c.in << "'";
}

}  // namespace
}  // namespace kel_ctrl::utils
