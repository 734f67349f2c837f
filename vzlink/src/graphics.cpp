/*
 * Passes window requests to the C library; a refused open becomes an AvfError, while a close drops
 * its result code.
 */
#include "graphics.hpp"

#include <string>

#include "ffi.hpp"
#include "vm.hpp"

namespace vzlink::graphics {

std::expected<void, AvfError> open_display_window(const vm::VirtualMachine& vm, std::string_view title,
                                                  uint32_t width, uint32_t height) {
  // A C string ends at its first null byte, so without this check the library would see only the
  // part before it.
  if (title.find('\0') != std::string_view::npos)
    return std::unexpected(AvfError(AvfError::Kind::InvalidArgument, "title contains null byte"));
  std::string c_title(title);
  int32_t r = avf_vm_open_display_window(vm.handle_, c_title.c_str(), width, height);
  if (r != 0) return std::unexpected(AvfError::from_ffi(r, ffi::last_error_message()));
  return {};
}

void close_display_window() { (void)avf_vm_close_display_window(); }

bool display_window_is_open() { return avf_vm_display_window_is_open() != 0; }

}  // namespace vzlink::graphics
