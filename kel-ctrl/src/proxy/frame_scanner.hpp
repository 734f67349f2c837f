#pragma once
// The WebSocket relay's view of a frame stream: where frames start and end, so a relay can pass
// bytes on unchanged yet stop at the first frame that breaks the protocol.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kel_ctrl::proxy {

// Tracks frame boundaries over a byte stream that is passed on unchanged. Frames from a client
// must be masked and frames from a server must not be; reserved bits are allowed only when both
// ends agreed on an extension (which then owns them: its ends check their use, not the relay).
class FrameScanner {
 public:
  enum class Sender { Client, Server };
  explicit FrameScanner(Sender sender, bool extension_negotiated = false)
      : masked_(sender == Sender::Client), reserved_allowed_(extension_negotiated ? 0x70 : 0) {}

  struct Cut {
    std::size_t forward = 0;          // bytes that may go on now
    std::optional<std::string> fault;  // the frame at `forward` breaks the protocol
  };

  // Scans `data` (held-back header bytes first, then new ones); returns how much of it may be
  // passed on. A frame header that is not complete is held back for the next call.
  Cut scan(std::string_view data) {
    std::size_t pos = 0;
    while (pos < data.size()) {
      if (payload_left_ > 0) {
        auto take = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, data.size() - pos));
        pos += take;
        payload_left_ -= take;
        continue;
      }
      const std::size_t start = pos;
      const auto b0 = static_cast<unsigned char>(data[pos]);
      if (b0 & 0x70 & ~reserved_allowed_) return {start, "frame with reserved bits set that no extension negotiated"};
      if (data.size() - pos < 2) return {start, std::nullopt};
      const auto b1 = static_cast<unsigned char>(data[pos + 1]);
      if (((b1 & 0x80) != 0) != masked_)
        return {start, masked_ ? "client frame without a mask" : "masked frame from the server"};
      const unsigned len7 = b1 & 0x7f;
      const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
      const std::size_t header = 2 + ext + ((b1 & 0x80) ? 4 : 0);
      if (data.size() - pos < header) return {start, std::nullopt};
      std::uint64_t len = len7;
      if (ext) {
        len = 0;
        for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | static_cast<unsigned char>(data[pos + 2 + i]);
      }
      if ((b0 & 0x0f) == 0x8) close_seen_ = true;
      pos += header;
      payload_left_ = len;
    }
    return {pos, std::nullopt};
  }

  bool close_seen() const { return close_seen_; }

  // Payload bytes of the current frame still to come; `skip` counts some passed on unscanned.
  std::uint64_t payload_left() const { return payload_left_; }
  void skip(std::uint64_t n) { payload_left_ -= std::min(n, payload_left_); }

 private:
  bool masked_;
  unsigned reserved_allowed_;
  std::uint64_t payload_left_ = 0;
  bool close_seen_ = false;
};

}  // namespace kel_ctrl::proxy
