/*
 * Builds the disk image the guest's firmware boots from and returns its path. If a GRUB binary
 * lies beside the kernel, it becomes the loader and kGrubCfg goes under boot/grub; otherwise the
 * kernel itself is stored at the loader path, with the initrd, if given, in the root folder. The
 * tree is gathered in a Fat32Image in memory, rendered to bytes and then written to disk in one
 * go. An image that is already there is returned untouched while its loader is no newer.
 */
#include "driver/apple_virt/efi_boot_disk.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "driver/apple_virt/fat32.hpp"
#include "persistence/durable_file.hpp"
#include "utils/read_file.hpp"

namespace kel_ctrl::driver::apple_virt {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1ull << 20;

AppError boot_disk_failed(std::string text) { return AppError::sandbox_creation_failed(std::move(text)); }

// Empty on every stat failure, so a path that cannot be examined looks the same as a missing one.
std::optional<struct stat> stat_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Seconds decide first and nanoseconds break a tie. Equal stamps count as not older, so an image
// stamped in the same instant as its loader is kept.
bool not_older(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec >= b.tv_nsec;
}

}  // namespace

EfiLoaderNames host_efi_loader_names() {
#if defined(__aarch64__)
  return {"grubaa64.efi", "BOOTAA64.EFI"};
#else
  return {"grubx64.efi", "BOOTX64.EFI"};
#endif
}

Result<fs::path> build_efi_boot_disk(const fs::path& kernel, const std::optional<fs::path>& initrd, const fs::path& efi_vars) {
  fs::path image = efi_vars;
  image.replace_extension("esp.dmg");
  const EfiLoaderNames names = host_efi_loader_names();
  const fs::path grub = kernel.parent_path() / names.grub_file;
  std::error_code ec;
  // The error_code overload returns false instead of throwing, so a lookup error leads to kernel
  // mode just as a missing GRUB file does.
  const bool grub_mode = fs::is_regular_file(grub, ec);
  const fs::path loader = grub_mode ? grub : kernel;

  const auto image_st = stat_of(image);
  const auto loader_st = stat_of(loader);
  if (image_st && S_ISREG(image_st->st_mode) && loader_st && not_older(image_st->st_mtim, loader_st->st_mtim)) return image;

  std::uint64_t size = 35 * kMiB;
  if (loader_st) {
    // The loader's whole MiB plus 34: a 10.5 MiB loader gives 10 + 34 = 44 MiB, and the extra
    // covers the part rounded off. Even 34 MiB alone makes 68512 clusters, above the FAT32
    // minimum. Near the 64-bit limit the sum is capped at a multiple of 1 MiB, which format() then
    // refuses as too many sectors.
    const std::uint64_t whole = static_cast<std::uint64_t>(loader_st->st_size) / kMiB * kMiB;
    size = whole > UINT64_MAX - 34 * kMiB ? UINT64_MAX / kMiB * kMiB : whole + 34 * kMiB;
  }
  fs::remove(image, ec);

  auto fat = Fat32Image::format(size, "ESP");
  if (!fat) return std::unexpected(boot_disk_failed(fmt::format("FAT format failed: {}", fat.error())));
  // Parents come first, because mkdir adds one level and fails when the folder above it is absent.
  if (auto r = fat->mkdir("EFI"); !r) return std::unexpected(boot_disk_failed(fmt::format("mkdir EFI: {}", r.error())));
  if (auto r = fat->mkdir("EFI/BOOT"); !r) return std::unexpected(boot_disk_failed(fmt::format("mkdir BOOT: {}", r.error())));
  const std::string target = fmt::format("EFI/BOOT/{}", names.boot_loader);
  if (grub_mode) {
    auto bytes = utils::read_file_bytes(grub);
    if (!bytes) return std::unexpected(boot_disk_failed(fmt::format("read {}: {}", names.grub_file, bytes.error().message())));
    if (auto r = fat->write_file(target, std::move(*bytes)); !r) {
      return std::unexpected(boot_disk_failed(fmt::format("create {}: {}", names.boot_loader, r.error())));
    }
    if (auto r = fat->mkdir("boot"); !r) return std::unexpected(boot_disk_failed(fmt::format("mkdir boot: {}", r.error())));
    if (auto r = fat->mkdir("boot/grub"); !r) return std::unexpected(boot_disk_failed(fmt::format("mkdir grub: {}", r.error())));
    if (auto r = fat->write_file("boot/grub/grub.cfg", std::string(kGrubCfg)); !r) {
      return std::unexpected(boot_disk_failed(fmt::format("create grub.cfg: {}", r.error())));
    }
  } else {
    auto bytes = utils::read_file_bytes(kernel);
    if (!bytes) return std::unexpected(boot_disk_failed(fmt::format("read kernel: {}", bytes.error().message())));
    if (auto r = fat->write_file(target, std::move(*bytes)); !r) {
      return std::unexpected(boot_disk_failed(fmt::format("create {}: {}", names.boot_loader, r.error())));
    }
    if (initrd) {
      auto rd = utils::read_file_bytes(*initrd);
      if (!rd) return std::unexpected(boot_disk_failed(fmt::format("read initrd: {}", rd.error().message())));
      if (auto r = fat->write_file("initrd.img", std::move(*rd)); !r) {
        return std::unexpected(boot_disk_failed(fmt::format("create initrd.img: {}", r.error())));
      }
    }
  }
  // A tree too big for the volume is reported here, since write_file does not check the remaining
  // room.
  auto bytes = fat->render();
  if (!bytes) return std::unexpected(boot_disk_failed(fmt::format("FAT format failed: {}", bytes.error())));
  if (auto w = persistence::write_file_durably(image, *bytes, 0644, persistence::ModeRule::Umask); !w) {
    return std::unexpected(boot_disk_failed(fmt::format("write ESP image: {}", w.error().message())));
  }
  spdlog::info("Built EFI boot disk: {} ({} MiB)", image.string(), size / kMiB);
  return image;
}

}  // namespace kel_ctrl::driver::apple_virt
