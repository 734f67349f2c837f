#pragma once
// Proxy entries: one guest port of one sandbox published under a short random subdomain, kept
// in the manager's proxy index (and its file).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "models/views.hpp"
#include "result.hpp"
#include "sandbox/manager.hpp"

namespace kel_ctrl::proxy {

inline constexpr int kSubdomainAttempts = 10;

using SubdomainGenerator = std::function<std::string()>;

// Six characters drawn uniformly from a-z and 0-9.
std::string random_subdomain();

struct NewProxy {
  std::string sandbox_id;
  std::uint16_t port = 0;  // inside the sandbox
  std::optional<std::uint16_t> host_port;
  bool is_public = true;
  std::optional<std::string> account_id;
  std::string domain;  // the hostname is "<subdomain>.<domain>"
};

// Records a new entry under a subdomain no entry holds (up to 10 candidates) and saves the
// index. Errors: the lookup's (the sandbox must exist), InternalError when every candidate was
// taken, the save's PersistenceError (the entry then stays in memory).
boost::asio::awaitable<Result<models::ProxyInfo>> create_proxy(sandbox::SandboxManager& manager, NewProxy proxy,
                                                               SubdomainGenerator next);
// With random subdomains. (g++ 12 mishandles defaulted non-trivial coroutine parameters.)
inline boost::asio::awaitable<Result<models::ProxyInfo>> create_proxy(sandbox::SandboxManager& manager, NewProxy proxy) {
  return create_proxy(manager, std::move(proxy), SubdomainGenerator(random_subdomain));
}

}  // namespace kel_ctrl::proxy
