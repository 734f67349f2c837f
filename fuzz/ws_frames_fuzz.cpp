// The WebSocket relay's frame scanner: the first byte picks the sending side and how the stream
// is cut into reads, the rest is the stream. However it is cut, the scanner must pass on the
// same bytes and stop at the same fault as when it sees the stream whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/frame_scanner.hpp"

namespace {

using kel_ctrl::proxy::FrameScanner;

struct Outcome {
  std::size_t forwarded = 0;
  std::optional<std::string> fault;
  bool close_seen = false;
};

// As the relay's pump: held-back header bytes go first into the next scan.
Outcome relay(FrameScanner::Sender sender, std::string_view stream, unsigned cut_seed) {
  FrameScanner scanner(sender);
  Outcome out;
  std::string held;
  std::uint32_t state = cut_seed * 2654435761u + 1;
  while (!stream.empty()) {
    state = state * 1103515245u + 12345u;
    const std::size_t n = cut_seed == 0 ? stream.size() : 1 + (state >> 16) % 23;
    const auto read = stream.substr(0, n);
    stream.remove_prefix(read.size());
    const std::string data = held + std::string(read);
    const auto cut = scanner.scan(data);
    if (cut.forward > data.size()) std::abort();
    out.forwarded += cut.forward;
    if (cut.fault) {
      out.fault = cut.fault;
      break;
    }
    held = data.substr(cut.forward);
    if (held.size() > 14) std::abort();  // only ever an incomplete frame header
  }
  out.close_seen = scanner.close_seen();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto sender = (data[0] & 1) ? FrameScanner::Sender::Client : FrameScanner::Sender::Server;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto whole = relay(sender, stream, 0);
  const auto cut = relay(sender, stream, data[0] >> 1 | 1);
  if (whole.forwarded != cut.forwarded || whole.fault != cut.fault || whole.close_seen != cut.close_seen)
    std::abort();
  return 0;
}
