// Archive extraction into a scratch folder: whatever the archive holds, nothing is written
// beside the folder (a sentinel folder next to it stays empty).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "storage/archive.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "archive-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return fs::path(pattern);
  }();
  const fs::path dest = root / "dest";
  const fs::path beside = root / "beside";
  const fs::path input = root / "input.tar.gz";
  std::error_code ec;
  fs::remove_all(dest, ec);
  fs::remove_all(beside, ec);
  fs::create_directories(dest);
  fs::create_directories(beside);
  {
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)kel_ctrl::storage::extract_local_cloud_archive(input, dest);
  // Everything written lies beneath dest: the sentinel folder and the root hold nothing new.
  if (!fs::is_empty(beside)) std::abort();
  for (const auto& e : fs::directory_iterator(root)) {
    const auto name = e.path().filename();
    if (name != "dest" && name != "beside" && name != "input.tar.gz") std::abort();
  }
  return 0;
}
