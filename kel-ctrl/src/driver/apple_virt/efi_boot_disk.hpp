#pragma once
// The EFI system partition a Linux guest boots from: GRUB (with a grub.cfg that loads the kernel
// from the root disk) or the kernel itself through its EFI stub.
#include <filesystem>
#include <optional>
#include <string_view>

#include "result.hpp"

namespace kel_ctrl::driver::apple_virt {

// Exactly the text GRUB reads: kernel and initramfs from the ext4 root disk, console on hvc0.
inline constexpr std::string_view kGrubCfg =
    "set timeout=0\n"
    "set default=0\n"
    "\n"
    "insmod ext2\n"
    "\n"
    "menuentry \"Alpine Linux\" {\n"
    "set root=(hd1)\n"
    "linux /boot/vmlinuz-lts console=hvc0 root=/dev/vdb rootfstype=ext4 rw\n"
    "initrd /boot/initramfs-lts\n"
    "}\n";

// The firmware's names for this host's architecture: the GRUB file looked for beside the kernel
// and the removable-media loader path inside the partition.
struct EfiLoaderNames {
  std::string_view grub_file;    // grubx64.efi / grubaa64.efi
  std::string_view boot_loader;  // BOOTX64.EFI / BOOTAA64.EFI
};
EfiLoaderNames host_efi_loader_names();

// <efi vars path with extension esp.dmg>: rebuilt unless it is a regular file not older than the
// loader. Written under a temporary name, synced and renamed, so a half-written image is never
// taken for a current one.
Result<std::filesystem::path> build_efi_boot_disk(const std::filesystem::path& kernel,
                                                  const std::optional<std::filesystem::path>& initrd,
                                                  const std::filesystem::path& efi_vars);

}  // namespace kel_ctrl::driver::apple_virt
