#pragma once
// The guest images that tools/build-guest-images makes (built once, then cached).
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "support/scoped_env.hpp"

namespace kel_ctrl::test {

// The folder the script prints, or nothing when it failed.
inline std::optional<std::filesystem::path> guest_images() {
  TempDir t;
  const auto out = t.path() / "out";
  if (std::system(fmt::format("'{}/tools/build-guest-images' > '{}'", TOVVM_SOURCE_DIR, out.string()).c_str()) != 0) {
    return std::nullopt;
  }
  std::string dir = read_text(out);
  while (!dir.empty() && dir.back() == '\n') dir.pop_back();
  return std::filesystem::path(dir);
}

}  // namespace kel_ctrl::test
