#pragma once
// Environment lookups the way the daemon counts them: a variable is set when it is present
// and its value is valid UTF-8.
#include <chrono>
#include <optional>
#include <string>

namespace tovvmd {

// The variable's value, or nullopt when it is absent or not valid UTF-8.
std::optional<std::string> env_var(const char* name);

// The variable as a positive number of milliseconds (at most a day), or `fallback` when it is
// unset or holds anything else: tests of the whole program shorten the daemon's periods with it.
std::chrono::milliseconds milliseconds_from_env(const char* name, std::chrono::milliseconds fallback);

}  // namespace tovvmd
