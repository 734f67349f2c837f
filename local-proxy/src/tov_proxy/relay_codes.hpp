#pragma once
// Connection strings of the "tovu://" scheme and the relay service that maps short codes to
// endpoint tickets.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tov_proxy/ticket.hpp"

namespace tov_proxy {

inline constexpr std::string_view kScheme = "tovu://";

// POST {relay}/api/register {"ticket"} -> "tovu://{relay host}/{code}".
boost::asio::awaitable<Result<std::string>> register_with_relay(std::string relay, std::string ticket);
// GET {relay}/api/lookup/{code} -> the ticket text.
boost::asio::awaitable<Result<std::string>> lookup_from_relay(std::string relay, std::string code);
// Any connection string form -> the endpoint address it names.
boost::asio::awaitable<Result<EndpointAddr>> resolve_ticket(std::string connection, std::optional<std::string> relay);

// The relay's answers: {"field": string}, other keys ignored, or a one-element array holding
// the string. The error is the decode failure's text.
std::expected<std::string, std::string> decode_relay_answer(std::string_view body, std::string_view field,
                                                            std::string_view type_name);

}  // namespace tov_proxy
