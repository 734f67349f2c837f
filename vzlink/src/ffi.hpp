// The wrapper's side of the C interface: the last-error copy and text checks.
#pragma once

#include <string>
#include <string_view>

#include "vzlink.h"        // IWYU pragma: export
#include "vzlink_linux.h"  // IWYU pragma: export

namespace vzlink::ffi {

// The calling thread's last library error, copied at once; invalid UTF-8 becomes U+FFFD.
std::string last_error_message();

// The bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_utf8(std::string_view bytes);

}  // namespace vzlink::ffi
