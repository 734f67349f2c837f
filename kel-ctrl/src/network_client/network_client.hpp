#pragma once
// The cloud control plane's networks API: services, nodes and their heartbeats, members. Every
// call is one JSON request with the user's bearer token on a client of its own.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "result.hpp"

namespace kel_ctrl::network_client {

// One whole request, connecting included.
inline constexpr std::chrono::seconds kRequestTimeout{15};

struct NetworkMemberRef {
  std::string sandbox_kind;
  std::string sandbox_ref;
  bool operator==(const NetworkMemberRef&) const = default;
};

// The string members `a` and `b` of an object element of an answer; none when either is missing
// or not a string.
std::optional<std::pair<std::string, std::string>> string_pair(const nlohmann::json& element, const char* a,
                                                               const char* b);

// `token` is the bare JWT. An empty or blank answer body is {}.
boost::asio::awaitable<Result<nlohmann::json>> authed_json(std::string token, std::string method, std::string url,
                                                           std::optional<nlohmann::json> body);

// GET <cloud>/networks/me/services, the answer unchanged.
boost::asio::awaitable<Result<nlohmann::json>> list_services(std::string cloud_url, std::string token);
// POST <cloud>/networks/me/services; no connection URL withdraws the way in.
boost::asio::awaitable<Result<nlohmann::json>> register_service(std::string cloud_url, std::string token,
                                                                std::string name, std::string sandbox_kind,
                                                                std::string sandbox_ref, std::uint16_t port,
                                                                std::optional<std::string> connection_url);
// POST <cloud>/networks/me/nodes/<id>/heartbeat {"status"}.
boost::asio::awaitable<Result<nlohmann::json>> heartbeat_node(std::string cloud_url, std::string token,
                                                              std::string node_id, std::optional<std::string> status);
// Every member of every network of the user, networks in listing order; a network whose members
// cannot be read contributes none.
boost::asio::awaitable<Result<std::vector<NetworkMemberRef>>> list_my_members(std::string cloud_url,
                                                                              std::string token);

}  // namespace kel_ctrl::network_client
