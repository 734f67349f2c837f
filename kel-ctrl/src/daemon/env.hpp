#pragma once
// Environment lookups the way the daemon counts them: a variable is set when it is present
// and its value is valid UTF-8.
#include <optional>
#include <string>

namespace tovvmd {

// The variable's value, or nullopt when it is absent or not valid UTF-8.
std::optional<std::string> env_var(const char* name);

}  // namespace tovvmd
