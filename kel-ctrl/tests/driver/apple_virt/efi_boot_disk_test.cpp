// The EFI boot disk, read back by the Linux FAT tools (fsck.fat, mtools).
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "driver/apple_virt/efi_boot_disk.hpp"
#include "support/scoped_env.hpp"

namespace kel_ctrl::test {
namespace {

namespace fs = std::filesystem;
namespace av = driver::apple_virt;

// Builds boot disks in temporary folders and has fsck.fat and mtools read them, so the format is
// judged by code other than the builder's own. Generated bytes stand in for loader and kernel,
// written to disk and later compared with what mtype extracts. The generator's seed is fixed, so
// each run sees the same content. One test covers an image folder with a GRUB loader and the reuse
// of a finished disk by file time, the other a folder with only a kernel.
std::string random_bytes(std::size_t n) {
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Runs `cmd`, answering its exit code and output.
std::pair<int, std::string> sh(const std::string& cmd) {
  // std::system gives back only a status, so the output goes through a file in a folder that lives
  // as long as this call. Both streams land there, which puts a tool's complaint into the failure
  // message. A command that did not exit normally gives -1, which no exit code equals.
  TempDir t;
  const auto out = t.path() / "out";
  const int rc = std::system((cmd + " > '" + out.string() + "' 2>&1").c_str());
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, read_text(out)};
}

std::string mtype(const fs::path& img, std::string_view inside) {
  // The exit code is dropped: if the file is absent, mtype's error text comes back instead and
  // fails the caller's comparison.
  return sh(fmt::format("MTOOLS_SKIP_CHECK=1 mtype -i '{}' '::{}'", img.string(), inside)).second;
}

timespec mtime(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The timespec keeps the nanoseconds, which the reuse check in the GRUB test depends on.
  return st.st_mtim;
}

void set_mtime(const fs::path& p, timespec t) {
  timespec times[2] = {t, t};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

TEST(EfiBootDisk, GrubModeReadableByFatTools) {
  TempDir t;
  const std::string grub = random_bytes(5 << 19);  // 2.5 MiB
  fs::create_directories(t.path() / "img");
  std::ofstream(t.path() / "img" / "grubx64.efi", std::ios::binary) << grub;
  std::ofstream(t.path() / "img" / "vmlinuz") << "KERNEL";
  fs::create_directories(t.path() / "sb");
  // No initrd is passed, and grubx64.efi lies beside the kernel: that file, not vmlinuz, must end
  // up as BOOTX64.EFI. The last argument only names the variable store; it need not exist, and the
  // disk's name is derived from it, efi_vars.fd giving efi_vars.esp.dmg.
  auto image = av::build_efi_boot_disk(t.path() / "img" / "vmlinuz", std::nullopt, t.path() / "sb" / "efi_vars.fd");
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(*image, t.path() / "sb" / "efi_vars.esp.dmg");
  EXPECT_EQ(fs::file_size(*image), 36u << 20);
  auto fsck = sh("fsck.fat -v -n '" + image->string() + "'");
  EXPECT_EQ(fsck.first, 0) << fsck.second;
  EXPECT_NE(fsck.second.find("2 FATs, 32 bit entries"), std::string::npos) << fsck.second;
  EXPECT_EQ(mtype(*image, "/EFI/BOOT/BOOTX64.EFI"), grub);
  EXPECT_EQ(mtype(*image, "/boot/grub/grub.cfg"), av::kGrubCfg);
  EXPECT_EQ(av::kGrubCfg.size(), 183u);
  auto dir = sh(fmt::format("MTOOLS_SKIP_CHECK=1 mdir -i '{}' ::/boot", image->string()));
  EXPECT_NE(dir.second.find("grub"), std::string::npos) << dir.second;
  auto label = sh(fmt::format("MTOOLS_SKIP_CHECK=1 mlabel -s -i '{}' ::", image->string()));
  EXPECT_NE(label.second.find("ESP"), std::string::npos) << label.second;

  // Reused while not older than the loader, to the nanosecond; rebuilt when older.
  const timespec loader = mtime(t.path() / "img" / "grubx64.efi");
  set_mtime(*image, loader);
  // Opening with ios::in as well keeps the file from being truncated, so only the first byte
  // changes. That byte is the marker: it survives if the disk is reused and is gone if it is
  // rebuilt.
  std::ofstream(*image, std::ios::binary | std::ios::in) << "X";
  // Writing the marker moved the file time forward; setting it back tests the boundary, where
  // equal times still count as fresh.
  set_mtime(*image, loader);
  ASSERT_TRUE(av::build_efi_boot_disk(t.path() / "img" / "vmlinuz", std::nullopt, t.path() / "sb" / "efi_vars.fd"));
  EXPECT_EQ(read_text(*image).front(), 'X');
  timespec older = loader;
  // Steps back one nanosecond, borrowing from the seconds when needed: 100 s and 0 ns becomes 99 s
  // and 999999999 ns. Without the borrow tv_nsec would be -1, which utimensat rejects.
  if (older.tv_nsec == 0) {
    older.tv_sec -= 1;
    older.tv_nsec = 999999999;
  } else {
    older.tv_nsec -= 1;
  }
  set_mtime(*image, older);
  ASSERT_TRUE(av::build_efi_boot_disk(t.path() / "img" / "vmlinuz", std::nullopt, t.path() / "sb" / "efi_vars.fd"));
  EXPECT_NE(read_text(*image).front(), 'X');
  // Only the image is left beside the variable store: no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path() / "sb"), fs::directory_iterator()), 1);
}

// With no grubx64.efi in the folder the kernel itself becomes BOOTX64.EFI. The image grows with
// its content: 68 MiB for this 34 MiB kernel, against 36 MiB for the 2.5 MiB loader above.
TEST(EfiBootDisk, DirectKernelModeAndSize) {
  TempDir t;
  fs::create_directories(t.path() / "img");
  const std::string kernel = random_bytes(34 << 20);  // 34.0 MiB
  std::ofstream(t.path() / "img" / "vmlinuz", std::ios::binary) << kernel;
  std::ofstream(t.path() / "img" / "initrd.img", std::ios::binary) << "INITRD";
  auto with = av::build_efi_boot_disk(t.path() / "img" / "vmlinuz", t.path() / "img" / "initrd.img", t.path() / "a.fd");
  ASSERT_TRUE(with) << with.error().message();
  EXPECT_EQ(fs::file_size(*with), 68u << 20);
  auto fsck = sh("fsck.fat -n '" + with->string() + "'");
  EXPECT_EQ(fsck.first, 0) << fsck.second;
  EXPECT_EQ(mtype(*with, "/EFI/BOOT/BOOTX64.EFI"), kernel);
  EXPECT_EQ(mtype(*with, "/initrd.img"), "INITRD");

  // A second store name gives a second disk, b.esp.dmg, so the one holding the initrd is not
  // reused here.
  auto without = av::build_efi_boot_disk(t.path() / "img" / "vmlinuz", std::nullopt, t.path() / "b.fd");
  ASSERT_TRUE(without);
  auto dir = sh(fmt::format("MTOOLS_SKIP_CHECK=1 mdir -b -i '{}' ::/", without->string()));
  EXPECT_EQ(dir.second.find("initrd"), std::string::npos) << dir.second;

  // A folder with neither loader nor kernel fails on reading the kernel, and no disk may be left
  // under the derived name.
  auto missing = av::build_efi_boot_disk(t.path() / "none" / "vmlinuz", std::nullopt, t.path() / "c.fd");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to create sandbox: read kernel: No such file or directory");
  EXPECT_FALSE(fs::exists(t.path() / "c.esp.dmg"));
}

}  // namespace
}  // namespace kel_ctrl::test
