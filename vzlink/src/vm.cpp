/*
 * Wraps one library machine handle in a move-only owner and turns C result codes into
 * std::expected. A configuration goes in, a handle comes out, and the later calls use that handle
 * until destruction or move assignment destroys it. A failing call's error text is fetched
 * straight away, before another library call can replace it.
 */
#include "vm.hpp"

#include "ffi.hpp"

namespace vzlink::vm {

std::expected<VirtualMachine, AvfError> VirtualMachine::create(config::VmConfig config) {
  void* vm = nullptr;
  int32_t r = avf_vm_create(config.handle_, &vm);
  if (r == 0) {
    // The machine holds its own reference to the configuration.
    config.release();
    return VirtualMachine(vm);
  }
  auto err = AvfError::from_ffi(r, ffi::last_error_message());
  // The error is built first, so nothing done by this release can change the text it carries.
  config.release();
  return std::unexpected(std::move(err));
}

VirtualMachine& VirtualMachine::operator=(VirtualMachine&& other) noexcept {
  if (this != &other) {
    // The old machine must go before its handle is overwritten; the self-check keeps an assignment
    // to itself from destroying it.
    if (handle_) avf_vm_destroy(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

VirtualMachine::~VirtualMachine() {
  // A moved-from object holds null and destroys nothing.
  if (handle_) avf_vm_destroy(handle_);
}

std::expected<void, AvfError> VirtualMachine::start() {
  int32_t r = avf_vm_start(handle_);
  if (r != 0) return std::unexpected(AvfError::from_ffi(r, ffi::last_error_message()));
  return {};
}

std::expected<void, AvfError> VirtualMachine::stop() {
  int32_t r = avf_vm_stop(handle_);
  if (r != 0) return std::unexpected(AvfError::from_ffi(r, ffi::last_error_message()));
  return {};
}

int32_t VirtualMachine::state() const {
  int32_t s = avf_vm_state(handle_);
  // A value outside 0 to 5 is reported as 3, error; both -1 and 7 end up there.
  return s >= 0 && s <= 5 ? s : 3;
}

std::expected<size_t, AvfError> VirtualMachine::read_console(std::span<uint8_t> buffer) {
  int64_t n = avf_console_read(handle_, buffer.data(), buffer.size());
  if (n < 0) return std::unexpected(AvfError(AvfError::Kind::Console, ffi::last_error_message()));
  return static_cast<size_t>(n);
}

std::expected<size_t, AvfError> VirtualMachine::write_console(std::span<const uint8_t> bytes) {
  int64_t n = avf_console_write(handle_, bytes.data(), bytes.size());
  if (n < 0) return std::unexpected(AvfError(AvfError::Kind::Console, ffi::last_error_message()));
  return static_cast<size_t>(n);
}

std::expected<uint16_t, AvfError> VirtualMachine::nat_host_port(uint16_t guest_port) {
  int32_t r = vzlx_vm_nat_host_port(handle_, guest_port);
  if (r <= 0) return std::unexpected(AvfError::from_ffi(r, ffi::last_error_message()));
  return static_cast<uint16_t>(r);
}

}  // namespace vzlink::vm
