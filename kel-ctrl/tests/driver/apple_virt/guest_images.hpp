#pragma once
// The guest images that tools/build-guest-images makes (built once, then cached).
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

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

// A data directory of a test's own (KEL_DATA_DIR and HOME point at it) with an image store.
class GuestDataDir {
 public:
  GuestDataDir() : data_env_("KEL_DATA_DIR", data_.path().c_str()), home_env_("HOME", data_.path().c_str()) {}
  const std::filesystem::path& path() const { return data_.path(); }
  // Copies the built image `name` from `images` into the store as `as`; gives its folder there.
  std::filesystem::path add_image(const std::filesystem::path& images, std::string_view name, std::string_view as) {
    const auto dir = data_.path() / "images" / "apple_virt" / as;
    std::filesystem::create_directories(dir.parent_path());
    std::filesystem::copy(images / name, dir, std::filesystem::copy_options::recursive);
    return dir;
  }

 private:
  TempDir data_;
  ScopedEnv data_env_, home_env_;
};

}  // namespace kel_ctrl::test
