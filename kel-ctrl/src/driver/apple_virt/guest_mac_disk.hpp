#pragma once
// Guest MAC addresses and the disk-file helpers the Apple VM back end shares.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "result.hpp"

namespace kel_ctrl::driver::apple_virt {

// Hexadecimal digits of either case after an optional '+', as a number that fits 64 bits.
std::optional<std::uint64_t> parse_hex_u64(std::string_view text);

// "02:" and the first five bytes of the SHA-256 of the id, lower-case hex.
std::string deterministic_apple_virt_guest_mac(std::string_view sandbox_id);

// Canonical "aa:bb:cc:dd:ee:ff", or nothing when `text` is not a MAC address. A leading
// "<hardware type>," (lease files) is dropped.
std::optional<std::string> normalize_mac_address(std::string_view text);

// The destination appears only whole: a clone or copy is written under a temporary name in the
// destination's folder and renamed over it. SandboxCreationFailed on failure.
Result<void> cow_clone_or_copy(const std::filesystem::path& src, const std::filesystem::path& dst);

std::error_code copy_dir_recursive(const std::filesystem::path& src, const std::filesystem::path& dst);

// Whether `needle` occurs within the first 256 MiB of the file.
Result<bool> rootfs_contains_bytes(const std::filesystem::path& path, std::string_view needle);

}  // namespace kel_ctrl::driver::apple_virt
