// The display window's RFB client, fed what a VNC server might send. Read whole or a few bytes
// at a time as a socket hands them over, it must end in the same state: the same replies, the
// same frame, the same refusal; and every repaint lies inside the frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rfb.hpp"

namespace {

struct Outcome {
  std::string replies;
  bool failed = false;
  std::vector<uint8_t> frame;
  uint32_t w = 0, h = 0;
};

Outcome run(std::string_view stream, std::size_t chunk) {
  vzl::RfbClient* self = nullptr;
  vzl::RfbClient rfb({}, [&self](uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    if (uint64_t{x} + w > self->fb_width() || uint64_t{y} + h > self->fb_height()) std::abort();
  });
  self = &rfb;
  Outcome out;
  std::string in;
  while (!stream.empty() && !rfb.failed()) {
    const auto read = stream.substr(0, chunk);
    stream.remove_prefix(read.size());
    in += read;
    std::size_t used = 0;
    while (std::size_t step = rfb.parse(reinterpret_cast<const uint8_t*>(in.data()) + used, in.size() - used)) {
      if (step > in.size() - used) std::abort();
      used += step;
    }
    in.erase(0, used);
    out.replies += rfb.take_output();
  }
  rfb.key(0xff0d, true);
  rfb.pointer(100000, -5, 1);
  out.replies += rfb.take_output();
  out.failed = rfb.failed();
  out.frame = rfb.framebuffer();
  out.w = rfb.fb_width();
  out.h = rfb.fb_height();
  if (out.frame.size() != std::size_t{out.w} * out.h * 4) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto whole = run(stream, stream.size() + 1);
  const auto pieces = run(stream, 1 + data[0] % 16);
  if (whole.replies != pieces.replies || whole.failed != pieces.failed || whole.frame != pieces.frame ||
      whole.w != pieces.w || whole.h != pieces.h)
    std::abort();
  return 0;
}
