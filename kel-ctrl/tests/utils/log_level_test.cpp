#include "utils/log_level.hpp"

#include <gtest/gtest.h>

using kel_ctrl::utils::detect_log_level;
using Level = kel_ctrl::utils::DetectedLogLevel;

TEST(DetectLogLevel, FirstMatchingWordWins) {
  struct Case { std::string_view line; std::optional<Level> want; };
  const Case cases[] = {
      {"INFO: could not connect, error 5", Level::Error},  // the error test comes first
      {"err: disk full", std::nullopt},                   // "ERR:" is not "ERR "
      {"err disk full", Level::Error},
      {"Terror", Level::Error},                           // a plain substring test
      {"we were forewarned", Level::Warning},
      {"warning and debug", Level::Warning},
      {"debugging output", Level::Debug},
      {"more information", Level::Info},
      {"\u0131nfo", Level::Info},                          // dotless i upper-cases to I
      {"\uFB01nfo", Level::Info},                          // the fi ligature upper-cases to FI
      {"\u00e9rror", std::nullopt},
      {"", std::nullopt},
      {"all good", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_log_level(c.line), c.want) << c.line;
}
