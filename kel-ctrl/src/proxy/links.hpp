#pragma once
// Share links: a 21-character random id that leads to one sandbox's link configuration (a file
// of a mount or an app port), kept in the sandbox's record and in the link index.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "models/link_config.hpp"
#include "result.hpp"
#include "sandbox/manager.hpp"

namespace kel_ctrl::proxy {

inline constexpr std::string_view kLinkIdAlphabet = "_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::size_t kLinkIdLength = 21;

// Each character from 6 bits of OpenSSL's random bytes: uniform over the 64 letters.
std::string make_link_id();

// The first characters of a link id, for log lines: the id is a capability.
std::string shortened_link_id(std::string_view id);

// Either a port or a file (with its mount); InvalidLinkConfig otherwise.
Result<void> check_link_config(const models::LinkConfig& config);

struct CreatedLink {
  std::string micro_id;
  std::string sandbox_id;
  std::string slug;
};

// Resolves `target` (id or slug, in memory then on disk), stores the configuration and a new link
// id in the sandbox's record and adds the id to the link index.
boost::asio::awaitable<Result<CreatedLink>> create_link(sandbox::SandboxManager& manager, std::string target,
                                                        models::LinkConfig config);

// The sandbox id the index holds for a link id; LinkNotFound with the id otherwise.
boost::asio::awaitable<Result<std::string>> get_sandbox_by_micro_id(sandbox::SandboxManager& manager,
                                                                    std::string micro_id);

}  // namespace kel_ctrl::proxy
