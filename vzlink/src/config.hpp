// An owned VM configuration, built as one chain of steps that each consume it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"

namespace vzlink::vm {
class VirtualMachine;
}

namespace vzlink::config {

using error::AvfError;

// A path as the library's C string; fails with InvalidPath for non-UTF-8 or NUL bytes.
std::expected<std::string, AvfError> path_to_cstring(const std::filesystem::path& path);

class VmConfig {
 public:
  // A configuration of that many CPUs and bytes (the library raises them to 1 and 128 MiB).
  static VmConfig create(uint32_t cpu_count, uint64_t memory_bytes);

  VmConfig(VmConfig&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  VmConfig& operator=(VmConfig&& other) noexcept;
  VmConfig(const VmConfig&) = delete;
  VmConfig& operator=(const VmConfig&) = delete;
  ~VmConfig();

  using Step = std::expected<VmConfig, AvfError>;
  // Each step hands the configuration back, or releases it and gives the error.
  Step efi_boot(const std::filesystem::path& variable_store) &&;
  Step add_disk(const std::filesystem::path& image, bool read_only) &&;
  Step add_usb_mass_storage(const std::filesystem::path& image, bool read_only) &&;
  Step add_nat_network_with_mac(std::string_view mac_address) &&;
  Step add_vmnet_network_with_mac(std::string_view network, std::string_view mode, std::string_view gateway,
                                  std::string_view netmask, std::string_view mac_address) &&;
  Step add_shared_directory(std::string_view tag, const std::filesystem::path& host_path, bool read_only) &&;
  Step add_serial_console() &&;
  Step add_entropy_device() &&;
  Step add_memory_balloon() &&;
  Step add_mac_graphics(uint32_t width, uint32_t height, uint32_t pixels_per_inch) &&;
  // The Mac platform: a hardware model, a machine identifier (empty: a fresh one) and the
  // auxiliary-storage file its firmware keeps its variables in.
  Step use_macos_platform(std::span<const uint8_t> hardware_model, std::span<const uint8_t> machine_identifier,
                          const std::filesystem::path& auxiliary_storage) &&;

 private:
  friend class vm::VirtualMachine;
  explicit VmConfig(void* handle) : handle_(handle) {}
  void release();
  template <class Call>
  Step finish(Call&& call);
  Step fail(AvfError e);

  void* handle_;
};

}  // namespace vzlink::config
