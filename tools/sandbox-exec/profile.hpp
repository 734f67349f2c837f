#pragma once
// The profile language of the sandbox-exec stand-in (see sandbox_exec.cpp for the rules it
// takes): a parser of its own, so it can be exercised without running anything.
#include <string>
#include <string_view>
#include <vector>

namespace sandbox_exec {

struct Rules {
  bool network = false;
  bool process = false;
  std::vector<std::string> read, write, hide;
};

struct ProfileError {
  std::string text;
};

// Reads a profile into rules; false with err set for anything it does not understand.
bool parse_profile(std::string_view text, Rules& rules, ProfileError& err);

// A string as Python's repr writes it, so messages read as they always have.
std::string repr(std::string_view s);

}  // namespace sandbox_exec
