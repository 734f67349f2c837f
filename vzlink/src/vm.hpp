// An owned virtual machine of the vzlink library.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <utility>

#include "config.hpp"
#include "error.hpp"

namespace vzlink::graphics {
std::expected<void, error::AvfError> open_display_window(const vm::VirtualMachine&, std::string_view, uint32_t,
                                                         uint32_t);
}

namespace vzlink::vm {

using error::AvfError;

class VirtualMachine {
 public:
  // Creates the machine (not started); the configuration is used up whatever the result.
  static std::expected<VirtualMachine, AvfError> create(config::VmConfig config);

  VirtualMachine(VirtualMachine&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  VirtualMachine& operator=(VirtualMachine&& other) noexcept;
  VirtualMachine(const VirtualMachine&) = delete;
  VirtualMachine& operator=(const VirtualMachine&) = delete;
  ~VirtualMachine();

  // Block, without a time-out, until the engine has answered.
  std::expected<void, AvfError> start();
  std::expected<void, AvfError> stop();
  // 0 stopped, 1 running, 2 paused, 3 error, 4 starting, 5 stopping.
  int32_t state() const;
  // Bytes waiting from the guest's console (0 when none); never waits.
  std::expected<size_t, AvfError> read_console(std::span<uint8_t> buffer);
  std::expected<size_t, AvfError> write_console(std::span<const uint8_t> bytes);
  // A 127.0.0.1 port forwarding to guest_port on the first NAT card (Linux hosts).
  std::expected<uint16_t, AvfError> nat_host_port(uint16_t guest_port);

 private:
  explicit VirtualMachine(void* handle) : handle_(handle) {}
  friend std::expected<void, AvfError> graphics::open_display_window(const VirtualMachine&, std::string_view,
                                                                     uint32_t, uint32_t);
  void* handle_;
};

}  // namespace vzlink::vm
