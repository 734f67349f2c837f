/*
 * Turns an endpoint address into one line of text and back. serialize_ticket lays the fields out
 * as bytes, appends the start of their SHA-256 digest and encodes the whole in base32.
 * parse_ticket undoes these steps in reverse order and reads fields only after the checksum
 * matches. Both functions spell out the same layout by hand, so a change to one needs the same
 * change in the other.
 */
#include "tov_proxy/ticket.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>

namespace tov_proxy {
namespace {

// First byte of the layout, which lets parse_ticket refuse a format it does not know.
constexpr std::uint8_t kVersion = 1;
// A character's position is its 5-bit value in both directions.
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
// Number of leading digest bytes that close a ticket.
constexpr std::size_t kChecksum = 4;

// Collects bits in acc and emits a character for every five, highest first. Old bits may shift out
// at the top of acc, since at most 12 are pending. The byte 255 gives 31, then its last three bits
// padded to 28, hence "74".
std::string base32(const std::vector<std::uint8_t>& in) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto b : in) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(acc >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (5 - bits)) & 31];
  return out;
}

// Accepts just the text base32() would write, so a byte sequence has one spelling. "74" decodes to
// 255 with two zero bits left, while "75" leaves a set bit and is refused. A lone "a" is refused
// as well, because five leftover bits mean a superfluous character.
std::optional<std::vector<std::uint8_t>> unbase32(std::string_view in) {
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    auto pos = kAlphabet.find(c);
    if (pos == std::string_view::npos) return std::nullopt;
    acc = (acc << 5) | static_cast<std::uint32_t>(pos);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>(acc >> (bits - 8)));
      bits -= 8;
    }
  }
  // Leftover bits must be the zero padding that base32() writes.
  if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest(const std::uint8_t* p, std::size_t n) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> d{};
  SHA256(p, n, d.data());
  return d;
}

}  // namespace

std::string to_hex(const EndpointId& id) {
  std::string out;
  // Two digits per byte keep leading zeros, so an id always gives 64 characters.
  for (auto b : id) out += fmt::format("{:02x}", b);
  return out;
}

std::string short_id(const EndpointId& id) { return to_hex(id).substr(0, 10); }

// Layout: version, 32-byte id, two-byte relay length, relay text, one-byte address count, then
// family, address and port for each, and last the checksum. The length fields hold up to 65535
// relay bytes and 255 addresses.
std::string serialize_ticket(const EndpointAddr& addr) {
  std::vector<std::uint8_t> raw;
  raw.push_back(kVersion);
  raw.insert(raw.end(), addr.id.begin(), addr.id.end());
  // An absent relay is written as length 0, which parse_ticket reads back as absent.
  const std::string relay = addr.relay_url.value_or("");
  raw.push_back(static_cast<std::uint8_t>(relay.size() >> 8));
  raw.push_back(static_cast<std::uint8_t>(relay.size()));
  raw.insert(raw.end(), relay.begin(), relay.end());
  raw.push_back(static_cast<std::uint8_t>(addr.direct.size()));
  for (const auto& ep : addr.direct) {
    if (ep.address().is_v4()) {
      raw.push_back(4);
      auto b = ep.address().to_v4().to_bytes();
      raw.insert(raw.end(), b.begin(), b.end());
    } else {
      raw.push_back(6);
      auto b = ep.address().to_v6().to_bytes();
      raw.insert(raw.end(), b.begin(), b.end());
    }
    // High byte first: port 8080 becomes 31, 144.
    raw.push_back(static_cast<std::uint8_t>(ep.port() >> 8));
    raw.push_back(static_cast<std::uint8_t>(ep.port()));
  }
  auto d = digest(raw.data(), raw.size());
  raw.insert(raw.end(), d.begin(), d.begin() + kChecksum);
  return base32(raw);
}

std::expected<EndpointAddr, std::string> parse_ticket(std::string_view text) {
  auto raw = unbase32(text);
  if (!raw) return std::unexpected(std::string("not lower-case base32 text"));
  // The smallest ticket, with no relay and no addresses, has 40 bytes. This also keeps the
  // subtraction below from wrapping.
  if (raw->size() < 1 + 32 + 2 + 1 + kChecksum) return std::unexpected(std::string("too short"));
  const std::size_t body = raw->size() - kChecksum;
  // Checked before the version, so damaged text is reported as a checksum mismatch and not as an
  // unknown version.
  auto d = digest(raw->data(), body);
  if (!std::equal(d.begin(), d.begin() + kChecksum, raw->begin() + body))
    return std::unexpected(std::string("checksum mismatch"));
  const auto& r = *raw;
  if (r[0] != kVersion) return std::unexpected(fmt::format("unsupported version {}", r[0]));
  EndpointAddr addr;
  std::copy(r.begin() + 1, r.begin() + 33, addr.id.begin());
  std::size_t at = 33;
  // Measures against body, so the checksum bytes are never read as a field.
  auto need = [&](std::size_t n) { return at + n <= body; };
  if (!need(2)) return std::unexpected(std::string("truncated"));
  std::size_t relay_len = (std::size_t{r[at]} << 8) | r[at + 1];
  at += 2;
  // The extra byte is the address count, which is read right after the relay text.
  if (!need(relay_len + 1)) return std::unexpected(std::string("truncated"));
  if (relay_len) addr.relay_url = std::string(r.begin() + at, r.begin() + at + relay_len);
  at += relay_len;
  std::size_t count = r[at++];
  for (std::size_t i = 0; i < count; ++i) {
    if (!need(1)) return std::unexpected(std::string("truncated"));
    const auto family = r[at++];
    boost::asio::ip::address ip;
    // Four address bytes plus two for the port, so the port read below needs no check of its own;
    // IPv6 needs 16 plus 2.
    if (family == 4 && need(6)) {
      boost::asio::ip::address_v4::bytes_type b;
      std::copy(r.begin() + at, r.begin() + at + 4, b.begin());
      ip = boost::asio::ip::address_v4(b);
      at += 4;
    } else if (family == 6 && need(18)) {
      boost::asio::ip::address_v6::bytes_type b;
      std::copy(r.begin() + at, r.begin() + at + 16, b.begin());
      ip = boost::asio::ip::address_v6(b);
      at += 16;
    } else {
      // Reached for an unknown family as well as for an address cut short.
      return std::unexpected(std::string("bad direct address"));
    }
    std::uint16_t port = static_cast<std::uint16_t>((r[at] << 8) | r[at + 1]);
    at += 2;
    addr.direct.emplace_back(ip, port);
  }
  // The fields must fill the body exactly.
  if (at != body) return std::unexpected(std::string("trailing bytes"));
  return addr;
}

std::string shorten(std::string_view s) {
  // Text this short is returned whole, without a length.
  if (s.size() <= 12) return std::string(s);
  return fmt::format("{}...({} bytes)", s.substr(0, 12), s.size());
}

}  // namespace tov_proxy
