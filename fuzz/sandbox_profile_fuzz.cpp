// The sandbox-exec stand-in's profile reader: any text gives rules or a refusal, and rules it
// accepts only ever name absolute paths that a C call sees whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "profile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  sandbox_exec::Rules rules;
  sandbox_exec::ProfileError err;
  if (!sandbox_exec::parse_profile(text, rules, err)) {
    if (err.text.empty()) std::abort();
    return 0;
  }
  if (!rules.process) std::abort();
  for (const auto* list : {&rules.read, &rules.write, &rules.hide})
    for (const auto& p : *list)
      if (p.empty() || p.front() != '/' || p.find('\0') != std::string_view::npos) std::abort();
  return 0;
}
