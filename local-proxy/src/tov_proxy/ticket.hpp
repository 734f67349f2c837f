#pragma once
// Endpoint addresses and their ticket text: the endpoint's public key, its home relay and its
// direct UDP addresses, versioned and checksummed, written in lower-case base32 (no "/").
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "general_error.hpp"

namespace tov_proxy {

using kel_ctrl::general::Error;
using kel_ctrl::general::Result;

// An endpoint is named by its Ed25519 public key.
using EndpointId = std::array<std::uint8_t, 32>;
std::string to_hex(const EndpointId& id);
// The first 10 hex digits, for log lines.
std::string short_id(const EndpointId& id);

struct EndpointAddr {
  EndpointId id{};
  std::optional<std::string> relay_url;
  std::vector<boost::asio::ip::udp::endpoint> direct;

  bool operator==(const EndpointAddr&) const = default;
};

std::string serialize_ticket(const EndpointAddr& addr);
// The error text says what is wrong (the caller adds "invalid ticket: ").
std::expected<EndpointAddr, std::string> parse_ticket(std::string_view text);

// A ticket or code for log lines: its first 12 characters and its length.
std::string shorten(std::string_view secretish);

}  // namespace tov_proxy
