// The VM's display window (one per process) and the event loop that serves it.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "error.hpp"

namespace vzlink::vm {
class VirtualMachine;
}

namespace vzlink::graphics {

using error::AvfError;

// Shows the VM's screen in the process's window, or brings an existing window (with its own VM,
// title and size) to the front. Off the main thread the work waits for the event loop.
std::expected<void, AvfError> open_display_window(const vm::VirtualMachine& vm, std::string_view title,
                                                  uint32_t width, uint32_t height);
// Hides the window; a later open shows the same one again.
void close_display_window();
bool display_window_is_open();

}  // namespace vzlink::graphics
