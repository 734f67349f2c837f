/*
 * Encodes and decodes Base64, both the padded standard form and the unpadded URL-safe one. Each
 * decoder collects six bits per symbol in an accumulator, emits a byte once eight are pending, and
 * refuses non-zero bits left at the end. base64_decode checks symbols, length and padding before
 * it decodes, while base64url_decode_checked checks symbols as it goes and the length afterwards,
 * which decides the error reported for text with several faults.
 */
#include "utils/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace kel_ctrl::utils {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> decode_table() {
  std::array<int, 256> t{};
  // -1 marks bytes outside the alphabet; 0 would not do, since it is the value of 'A'.
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  return t;
}
constexpr auto kDecode = decode_table();

constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int url_sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Four symbols for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The single byte "M" (77) becomes 0x4D0000, whose top sextets are 19 and 16, giving "TQ==".
    // The cast keeps bytes above 127 from turning negative.
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    const std::size_t left = bytes.size() - i;
    if (left > 1) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (left > 2) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += left > 1 ? kAlphabet[(n >> 6) & 63] : '=';
    out += left > 2 ? kAlphabet[n & 63] : '=';
  }
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  // Padding may only close the text: find where the symbols end.
  std::size_t symbols = text.size();
  while (symbols > 0 && text[symbols - 1] == '=') --symbols;
  for (std::size_t i = 0; i < symbols; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '=' || kDecode[c] < 0) return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", c, i));
  }
  const std::size_t pad = text.size() - symbols;
  // One symbol over a multiple of four holds six bits, too few for a byte. Tested before the
  // padding, so "A===" is reported as a length fault.
  if (symbols % 4 == 1) return std::unexpected(std::string("Invalid input length"));
  if (text.size() % 4 != 0 || pad > 2 || (symbols % 4 == 0 && pad != 0)) return std::unexpected(std::string("Invalid padding"));

  std::string out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    // Older bits may shift out of the top unharmed, since at most the low 12 are still pending.
    acc = (acc << 6) | static_cast<std::uint32_t>(kDecode[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Bits of the last symbol beyond the data must be zero, so each text has one decoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[symbols - 1]),
                                       symbols - 1));
  }
  return out;
}

std::expected<std::string, std::string> base64url_decode_checked(std::string_view text) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') return std::unexpected(std::string("Invalid padding"));
    int v = url_sextet(c);
    if (v < 0) return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", c, i));
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Comes before the leftover-bits test, so "B" is refused for its length and not for its last
  // symbol.
  if (text.size() % 4 == 1)
    return std::unexpected(std::string("Invalid input length"));
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    std::size_t last = text.size() - 1;
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                       static_cast<unsigned char>(text[last]), last));
  }
  return out;
}

// For callers that need no reason: each refusal becomes nullopt.
std::optional<std::string> base64url_decode(std::string_view text) {
  auto r = base64url_decode_checked(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    // Up to four bits wait from earlier bytes, so one byte can complete two symbols.
    while (bits >= 6) {
      bits -= 6;
      out += kUrlAlphabet[(acc >> bits) & 0x3f];
    }
  }
  // The two or four bits left are filled with zeros on the right, as the decoder demands: byte
  // 0xFF gives 63 and then 48, "_w".
  if (bits > 0) out += kUrlAlphabet[(acc << (6 - bits)) & 0x3f];
  return out;
}

}  // namespace kel_ctrl::utils
