#pragma once
// Logging: spdlog text lines with key=value fields, level from SPDLOG_LEVEL (default info).
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace kel_ctrl::logging {

// Name of the environment variable that holds the level filter.
inline constexpr const char* kFilterVariable = "SPDLOG_LEVEL";

// The level a filter text selects; nullopt when the text is not a level name.
std::optional<spdlog::level::level_enum> parse_level_filter(std::string_view text);

// Installs the process logger on standard error with the level of kFilterVariable
// (unset or unreadable: info). Safe to call more than once.
void init();

// Captures every line logged while it lives (tests read log texts through it).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  struct Line {
    spdlog::level::level_enum level;
    std::string text;
  };
  class Sink;

  // Adds the capturing sink to the logger; a test program calls it before it starts threads
  // that log (the first capture does it otherwise).
  static void prepare();
  std::vector<Line> lines() const;
  // Lines at one level whose text contains `needle`.
  std::size_t count(spdlog::level::level_enum level, std::string_view needle = {}) const;
  bool contains(std::string_view needle) const;
  // Every captured line joined with newlines.
  std::string text() const;

 private:
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum saved_level_;
};

}  // namespace kel_ctrl::logging
