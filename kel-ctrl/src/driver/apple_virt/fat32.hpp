#pragma once
// A FAT32 file system built whole in memory: 512-byte sectors, one sector per cluster (so any
// image of 34 MiB or more has the 65,525 clusters that make readers see FAT32, not FAT16), two
// FATs, long-name entries for names that are not upper-case 8.3.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kel_ctrl::driver::apple_virt {

class Fat32Image {
 public:
  // Fails when `size_bytes` is not a whole number of sectors or gives too few clusters.
  static std::expected<Fat32Image, std::string> format(std::uint64_t size_bytes, std::string_view label);

  // `path` is '/'-separated from the root; the parent must exist.
  std::expected<void, std::string> mkdir(std::string_view path);
  std::expected<void, std::string> write_file(std::string_view path, std::string data);

  // The image bytes (exactly `size_bytes`).
  std::expected<std::string, std::string> render() const;

  Fat32Image(Fat32Image&&) noexcept;
  Fat32Image& operator=(Fat32Image&&) noexcept;
  ~Fat32Image();

 private:
  struct Node;
  Fat32Image(std::uint64_t size, std::string label);
  Node* find_parent(std::string_view path, std::string_view& leaf, std::string& error) const;
  std::uint64_t size_;
  std::string label_;
  std::unique_ptr<Node> root_;
};

}  // namespace kel_ctrl::driver::apple_virt
