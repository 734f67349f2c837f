#pragma once
// Classifying a line of command output by the level words it holds.
#include <optional>
#include <string_view>

namespace kel_ctrl::utils {

// Same values, same order as the models' log level; callers map one to the other.
enum class DetectedLogLevel { Debug, Info, Warning, Error };

// Error when the upper-cased line holds "ERROR" or "ERR ", else warning for "WARN", debug for
// "DEBUG", info for "INFO"; none when it holds none of them.
std::optional<DetectedLogLevel> detect_log_level(std::string_view line);

}  // namespace kel_ctrl::utils
