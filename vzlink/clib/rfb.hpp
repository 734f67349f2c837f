// The RFB 3.8 client of the display window, without the socket or the window: bytes from the
// VNC server go in; bytes for it, the framebuffer and the areas to repaint come out. No
// authentication, raw pixels in the window's own layout, desktop resizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vzl {

class RfbClient {
 public:
  // Frame sizes beyond this are refused as garbage from the server.
  static constexpr uint32_t kMaxSide = 8192;

  struct Layout {
    bool big_endian = false;
    int shifts[3] = {16, 8, 0};  // red, green, blue
  };
  using Paint = std::function<void(uint32_t x, uint32_t y, uint32_t w, uint32_t h)>;

  RfbClient(Layout layout, Paint paint) : layout_(layout), paint_(std::move(paint)) {}

  // Consumes one complete message from p: its length, or 0 when more bytes are needed or the
  // server broke the protocol (failed() then holds until reset()).
  size_t parse(const uint8_t* p, size_t n) {
    if (failed_) return 0;
    size_t used = parse_one(p, n);
    return failed_ ? 0 : used;
  }
  bool failed() const { return failed_; }

  // A new connection: the handshake again; the last frame stays for repaints until a new one.
  void reset() {
    state_ = State::Version;
    failed_ = false;
    out_.clear();
  }

  // Bytes for the server since the last call.
  std::string take_output() { return std::exchange(out_, {}); }

  void key(uint32_t sym, bool down) {
    if (state_ != State::Normal) return;
    std::string m{4, static_cast<char>(down), 0, 0};
    put32(m, sym);
    out_ += m;
  }

  void pointer(int x, int y, uint8_t mask) {
    if (state_ != State::Normal || fb_w_ == 0 || fb_h_ == 0) return;
    x = x < 0 ? 0 : x >= static_cast<int>(fb_w_) ? static_cast<int>(fb_w_) - 1 : x;
    y = y < 0 ? 0 : y >= static_cast<int>(fb_h_) ? static_cast<int>(fb_h_) - 1 : y;
    std::string m{5, static_cast<char>(mask)};
    put16(m, static_cast<uint16_t>(x));
    put16(m, static_cast<uint16_t>(y));
    out_ += m;
  }

  // 32-bit pixels, fb_width() * fb_height() of them, rows top to bottom.
  const std::vector<uint8_t>& framebuffer() const { return fb_; }
  uint32_t fb_width() const { return fb_w_; }
  uint32_t fb_height() const { return fb_h_; }

 private:
  enum class State { Version, SecurityTypes, SecurityResult, ServerInit, Normal };

  static uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  }
  static uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
  static void put32(std::string& s, uint32_t v) {
    for (int sh = 24; sh >= 0; sh -= 8) s += static_cast<char>((v >> sh) & 0xFF);
  }
  static void put16(std::string& s, uint16_t v) {
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v & 0xFF);
  }

  size_t bad() {
    failed_ = true;
    return 0;
  }

  size_t parse_one(const uint8_t* p, size_t n) {
    switch (state_) {
      case State::Version:
        if (n < 12) return 0;
        if (std::memcmp(p, "RFB 003.", 8) != 0) return bad();
        out_ += "RFB 003.008\n";
        state_ = State::SecurityTypes;
        return 12;
      case State::SecurityTypes: {
        if (n < 1) return 0;
        if (p[0] == 0 || n < size_t{1} + p[0]) return p[0] == 0 ? bad() : 0;
        bool none = false;
        for (int i = 0; i < p[0]; ++i) none = none || p[1 + i] == 1;
        if (!none) return bad();
        out_ += std::string(1, 1);
        state_ = State::SecurityResult;
        return size_t{1} + p[0];
      }
      case State::SecurityResult:
        if (n < 4) return 0;
        if (be32(p) != 0) return bad();
        out_ += std::string(1, 1);  // shared: other viewers stay connected
        state_ = State::ServerInit;
        return 4;
      case State::ServerInit: {
        if (n < 24) return 0;
        uint32_t name_len = be32(p + 20);
        if (name_len > 4096) return bad();
        if (n < 24 + name_len) return 0;
        if (!resize(be16(p), be16(p + 2))) return bad();
        std::string m{0, 0, 0, 0, 32, 24, static_cast<char>(layout_.big_endian), 1};
        put16(m, 255);
        put16(m, 255);
        put16(m, 255);
        m += static_cast<char>(layout_.shifts[0]);
        m += static_cast<char>(layout_.shifts[1]);
        m += static_cast<char>(layout_.shifts[2]);
        m.append(3, '\0');
        m += std::string{2, 0};
        put16(m, 2);
        put32(m, 0);                            // raw
        put32(m, static_cast<uint32_t>(-223));  // desktop size
        out_ += m;
        state_ = State::Normal;
        request(false);
        return 24 + name_len;
      }
      case State::Normal:
        return parse_message(p, n);
    }
    return 0;
  }

  size_t parse_message(const uint8_t* p, size_t n) {
    if (n < 1) return 0;
    switch (p[0]) {
      case 0: {  // framebuffer update, checked whole first so a partial or bad frame is never drawn
        if (n < 4) return 0;
        uint16_t rects = be16(p + 2);
        size_t off = 4;
        uint32_t cw = fb_w_, ch = fb_h_;
        for (uint16_t i = 0; i < rects; ++i) {
          if (n < off + 12) return 0;
          const uint8_t* r = p + off;
          uint32_t x = be16(r), y = be16(r + 2), w = be16(r + 4), h = be16(r + 6);
          auto enc = static_cast<int32_t>(be32(r + 8));
          off += 12;
          if (enc == 0) {
            if (x + w > cw || y + h > ch) return bad();
            off += size_t{w} * h * 4;
            if (n < off) return 0;
          } else if (enc == -223) {
            if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide) return bad();
            cw = w;
            ch = h;
          } else {
            return bad();
          }
        }
        bool resized = false;
        off = 4;
        for (uint16_t i = 0; i < rects; ++i) {
          const uint8_t* r = p + off;
          uint32_t x = be16(r), y = be16(r + 2), w = be16(r + 4), h = be16(r + 6);
          bool raw = be32(r + 8) == 0;
          off += 12;
          if (!raw) {
            resize(w, h);
            resized = true;
            continue;
          }
          for (uint32_t row = 0; row < h; ++row)
            std::memcpy(fb_.data() + (size_t{y + row} * fb_w_ + x) * 4, p + off + size_t{row} * w * 4, size_t{w} * 4);
          off += size_t{w} * h * 4;
          if (paint_) paint_(x, y, w, h);
        }
        request(!resized);
        return off;
      }
      case 1: {  // colour map: unused with true colour
        if (n < 6) return 0;
        size_t need = 6 + size_t{be16(p + 4)} * 6;
        return n < need ? 0 : need;
      }
      case 2:
        return 1;  // bell
      case 3: {  // cut text
        if (n < 8) return 0;
        uint32_t len = be32(p + 4);
        if (len > (1u << 20)) return bad();
        return n < 8 + size_t{len} ? 0 : 8 + size_t{len};
      }
      default:
        return bad();
    }
  }

  bool resize(uint32_t w, uint32_t h) {
    if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide) return false;
    fb_w_ = w;
    fb_h_ = h;
    fb_.assign(size_t{w} * h * 4, 0);
    return true;
  }

  void request(bool incremental) {
    std::string m{3, static_cast<char>(incremental)};
    put16(m, 0);
    put16(m, 0);
    put16(m, static_cast<uint16_t>(fb_w_));
    put16(m, static_cast<uint16_t>(fb_h_));
    out_ += m;
  }

  Layout layout_;
  Paint paint_;
  State state_ = State::Version;
  bool failed_ = false;
  std::string out_;
  std::vector<uint8_t> fb_;
  uint32_t fb_w_ = 0, fb_h_ = 0;
};

}  // namespace vzl
