// Guest MACs and the disk-file helpers.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "driver/apple_virt/guest_mac_disk.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::test {
namespace {

namespace fs = std::filesystem;
namespace av = driver::apple_virt;

// Checks the guest address helpers on plain strings and the disk-file helpers on real files in
// temporary folders. Addresses are derived from a sandbox id and brought to one spelling, so that
// a derived address equals its normalised form. The file helpers are tested for content,
// permissions, size limits and what remains after a failure.
TEST(GuestMac, DerivedFromTheSandboxId) {
  // The SHA-256 of "abc" begins ba 78 16 bf 8f; those five bytes follow a fixed 02, which marks a
  // locally administered unicast address.
  EXPECT_EQ(av::deterministic_apple_virt_guest_mac("abc"), "02:ba:78:16:bf:8f");
  const std::string mac = av::deterministic_apple_virt_guest_mac("sb-1");
  EXPECT_EQ(mac.size(), 17u);
  EXPECT_TRUE(mac.starts_with("02:"));
  EXPECT_EQ(av::normalize_mac_address(mac), mac);
}

TEST(GuestMac, Normalisation) {
  struct Case {
    std::string_view in;
    std::optional<std::string> want;
  };
  // A leading "1," is dropped, and each of exactly six parts is read as a hex number and printed
  // as two lower-case digits. The value counts, not the length: 00f is 15 and passes as 0f, while
  // 100 is 256 and does not fit a byte. A plus sign is accepted before digits but not alone.
  for (const auto& c : std::vector<Case>{{"1,2:3:4:5:6:7", "02:03:04:05:06:07"},
                                         {"AA:BB:CC:DD:EE:FF", "aa:bb:cc:dd:ee:ff"},
                                         {"  0:1:2:3:4:5 \n", "00:01:02:03:04:05"},
                                         {"+a:00f:1:2:3:4", "0a:0f:01:02:03:04"},
                                         {"0:1:2:3:4", std::nullopt},
                                         {"0:1:2:3:4:5:6", std::nullopt},
                                         {"0:1:2:3:4:g", std::nullopt},
                                         {"100:0:0:0:0:0", std::nullopt},
                                         {"0::1:2:3:4", std::nullopt},
                                         {"+:1:2:3:4:5", std::nullopt},
                                         {"", std::nullopt}}) {
    EXPECT_EQ(av::normalize_mac_address(c.in), c.want) << c.in;
  }
}

TEST(RootfsContainsBytes, ChunkBoundaryAndSearchLimit) {
  TempDir t;
  const fs::path f = t.path() / "disk";
  {
    // The inner scope closes the stream, so the bytes are on file before the search opens it.
    std::ofstream out(f, std::ios::binary);
    // Offset 1048573 puts NEE at the end of the first MiB and DLE at the start of the second; a
    // search that looked at each MiB separately would miss it.
    out.seekp((1 << 20) - 3);
    out << "NEEDLE";  // straddles the first and second MiB
    // Seeking past the end leaves a hole that reads as zeros, so a file of over 256 MiB takes
    // little real disk space where holes are supported.
    out.seekp((256ll << 20) + 10);
    out << "BEYOND";  // past the 256 MiB bound
  }
  EXPECT_EQ(av::rootfs_contains_bytes(f, "NEEDLE"), true);
  // Text beyond the bound gives a plain false, whereas a file that cannot be opened gives an
  // error.
  EXPECT_EQ(av::rootfs_contains_bytes(f, "BEYOND"), false);
  auto missing = av::rootfs_contains_bytes(t.path() / "none", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Failed to open " + (t.path() / "none").string() + ": No such file or directory");
}

TEST(CowCloneOrCopy, WholeCopyWithModeAndNoTemporaryLeft) {
  TempDir t;
  const fs::path src = t.path() / "rootfs.img";
  std::string bytes(3 << 20, '\0');
  // The pattern runs through all 256 byte values before it repeats, so zeroed or slightly shifted
  // blocks in the copy would show.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  std::ofstream(src, std::ios::binary) << bytes;
  fs::permissions(src, fs::perms(0640));
  fs::create_directories(t.path() / "sb");
  const fs::path dst = t.path() / "sb" / "rootfs.img";
  ASSERT_TRUE(av::cow_clone_or_copy(src, dst));
  EXPECT_EQ(read_text(dst), bytes);
  EXPECT_EQ(fs::status(dst).permissions() & fs::perms::all, fs::perms(0640));
  // A single entry in the folder means that no temporary file is left beside the copy.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path() / "sb"), fs::directory_iterator()), 1);

  // Without cp on the search path the in-process copy gives the same file.
  ScopedEnv path("PATH", "/nonexistent");
  // The first copy is removed so that the comparison below can only see what the second call
  // wrote.
  fs::remove(dst);
  ASSERT_TRUE(av::cow_clone_or_copy(src, dst));
  EXPECT_EQ(read_text(dst), bytes);

  // A failed copy leaves neither a target nor a temporary; the one entry counted afterwards is the
  // earlier rootfs.img.
  auto failed = av::cow_clone_or_copy(t.path() / "none", t.path() / "sb" / "x");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("Failed to copy " + (t.path() / "none").string() + " -> "));
  EXPECT_FALSE(fs::exists(t.path() / "sb" / "x"));
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path() / "sb"), fs::directory_iterator()), 1);
}

TEST(CopyDirRecursive, TreeCopied) {
  TempDir t;
  fs::create_directories(t.path() / "a" / "b");
  std::ofstream(t.path() / "a" / "f") << "1";
  std::ofstream(t.path() / "a" / "b" / "g") << "2";
  // The result is an error value, so false means success. Neither x nor y exists beforehand: the
  // copy creates the missing parents too.
  EXPECT_FALSE(av::copy_dir_recursive(t.path() / "a", t.path() / "x" / "y"));
  EXPECT_EQ(read_text(t.path() / "x" / "y" / "f"), "1");
  EXPECT_EQ(read_text(t.path() / "x" / "y" / "b" / "g"), "2");
  EXPECT_TRUE(av::copy_dir_recursive(t.path() / "none", t.path() / "z"));
}

}  // namespace
}  // namespace kel_ctrl::test
