#pragma once
// Registration of a back-end server (the daemon, or the in-process API) with the cloud.
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "general_error.hpp"

namespace kel_ctrl::registration {

inline constexpr std::chrono::seconds kRegisterTimeout{30};

struct BackendServerRegistrationRequest {
  std::string id;
  std::string hostname;
  std::string region;
  std::string status;
  bool supports_sqlite = false;
  bool supports_duckdb = false;
  std::optional<std::string> connection_url;
  std::optional<std::string> kind;
  std::optional<std::string> name;

  bool operator==(const BackendServerRegistrationRequest&) const = default;
};

// Compact JSON in member order; absent optional members are left out, never null.
std::string to_json(const BackendServerRegistrationRequest& request);

// POST <cloud>/internal/kel-ctrl/backend-servers/register with the bearer token.
boost::asio::awaitable<general::Result<void>> register_backend(std::string cloud_url, std::string token,
                                                               BackendServerRegistrationRequest request);

}  // namespace kel_ctrl::registration
