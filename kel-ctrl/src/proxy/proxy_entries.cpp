/*
 * Registers a proxy entry for a sandbox under a subdomain not yet in the proxy index, and
 * describes the result to the caller. Candidates come from the generator passed in, and a taken
 * one costs an attempt. The index's add-if-absent call settles who owns a name.
 */
#include "proxy/proxy_entries.hpp"

#include <random>
#include <string_view>

#include "proxy/lookups.hpp"

namespace kel_ctrl::proxy {

std::string random_subdomain() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  // One generator per thread, seeded on first use, so calls need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Both bounds are inclusive, hence the minus one: 36 letters in six places give 2,176,782,336
  // names.
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string out(6, 'a');
  for (auto& c : out) c = kAlphabet[pick(rng)];
  return out;
}

boost::asio::awaitable<Result<models::ProxyInfo>> create_proxy(sandbox::SandboxManager& manager, NewProxy proxy,
                                                               SubdomainGenerator next) {
  auto found = co_await manager.get_sandbox(proxy.sandbox_id);
  if (!found) co_return std::unexpected(found.error());

  auto& index = manager.state().proxy_index;
  std::optional<std::string> subdomain;
  std::optional<std::string> ip;
  for (int i = 0; i < kSubdomainAttempts && !subdomain; ++i) {
    auto candidate = next();
    if (index.read([&](const persistence::ProxyMap& m) { return m.contains(candidate); })) continue;
    // Looked up once, when the first free candidate turns up, and reused by later attempts.
    if (!ip) ip = co_await get_sandbox_ip(manager, proxy.sandbox_id);
    persistence::ProxyEntry entry{.sandbox_id = proxy.sandbox_id,
                                  .port = proxy.port,
                                  .host_port = proxy.host_port,
                                  .sandbox_ip = *ip,
                                  .is_public = proxy.is_public,
                                  .account_id = proxy.account_id};
    // A concurrent creation may have drawn the same candidate since the test: it counts as taken.
    auto added = co_await index.add_proxy_if_absent(candidate, std::move(entry));
    // An index error ends the creation at once; only a false answer leads to another attempt.
    if (!added) co_return std::unexpected(added.error());
    if (*added) subdomain = std::move(candidate);
  }
  if (!subdomain)
    co_return std::unexpected(AppError::internal_error("Failed to generate unique subdomain after multiple attempts"));

  models::ProxyInfo info;
  info.subdomain = *subdomain;
  info.hostname = *subdomain + "." + proxy.domain;
  info.sandbox_id = proxy.sandbox_id;
  info.port = proxy.port;
  info.is_public = proxy.is_public;
  co_return info;
}

}  // namespace kel_ctrl::proxy
