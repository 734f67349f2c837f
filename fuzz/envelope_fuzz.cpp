// The command queue's envelope decoder on arbitrary message bodies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "command_queue/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kel_ctrl::command_queue::parse_envelope(text);
  return 0;
}
