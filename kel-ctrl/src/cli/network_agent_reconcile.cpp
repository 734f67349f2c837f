/*
 * Brings the agent's tunnel servers and dial sidecars in line with the cloud's service list, one
 * pass per call. A pass splits the list by whether a service's sandbox is live here, publishes the
 * local services, withdraws those no longer local, then dials the others through sidecar tasks.
 * What a pass leaves in the two maps is what the next one compares against, so an entry is made
 * only once its start-up steps have succeeded. Sidecars share one peer set with the pass, which
 * refreshes it near the end.
 */
#include <limits>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "cli/network_agent.hpp"
#include "cli/network_hosts_sync.hpp"
#include "network_client/network_client.hpp"
#include "sandbox/networking/members.hpp"
#include "utils/text.hpp"
#include "tov_proxy/client.hpp"

namespace kel_ctrl::cli {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// A missing key and a value of another type both give none, so callers cannot tell them apart.
std::optional<std::string> string_at(const json& e, const char* key) {
  auto it = e.find(key);
  if (it == e.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Parsed non-negative integers are stored as unsigned, while JSON built in code may hold signed
// ones, hence the two branches. 65535 passes; 65536 and -1 give none.
std::optional<std::uint16_t> port_at(const json& e) {
  auto it = e.find("port");
  if (it == e.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v <= std::numeric_limits<std::uint16_t>::max()) return static_cast<std::uint16_t>(v);
    return std::nullopt;
  }
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v >= 0 && v <= std::numeric_limits<std::uint16_t>::max()) return static_cast<std::uint16_t>(v);
  }
  return std::nullopt;  // negative, fractional, too large or not a number
}

// The guest address a local service forwards to; none when its sandbox is not live here.
asio::awaitable<std::optional<std::string>> local_target(sandbox::SandboxManager& manager, std::string ref) {
  // The lease lasts only for this call, so a returned address says that the sandbox was live at
  // that moment, not that it still is.
  auto lease = co_await manager.lease_shared(std::move(ref));
  if (!lease) co_return std::nullopt;
  auto addrs = lease->handle().vm_addresses();
  if (!addrs) co_return std::nullopt;
  co_return addrs->guest;
}

// Owns the client for the life of the task. The filter holds its own shared pointer to the peer
// set, so the set stays valid even if the DialMap goes away before the task has unwound.
asio::awaitable<void> run_sidecar(tov_proxy::Client client, std::shared_ptr<SidecarPeers> peers) {
  // A named filter: g++ 12 keeps a bitwise copy of a converted temporary in the coroutine frame.
  tov_proxy::PeerFilter allow = [peers](const asio::ip::address& a) { return peers->admits(a); };
  auto ended = co_await tov_proxy::Client::run_guarded(std::move(client), std::move(allow));
  // An abort (sidecar no longer wanted, agent stopping) is not a failure worth a line.
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return;
  spdlog::warn("network dial sidecar stopped: {}", ended ? std::string("listener closed") : ended.error().joined());
}

// The guest addresses of the live members: the peers sidecars serve besides loopback.
asio::awaitable<void> refresh_sidecar_peers(sandbox::SandboxManager& manager, std::set<std::string> refs,
                                            std::shared_ptr<SidecarPeers> peers) {
  std::set<asio::ip::address> guests;
  const auto live = co_await sandbox::networking::live_addresses(manager, refs);
  for (const auto& [id, addrs] : live) {
    boost::system::error_code ec;
    // The error_code overload does not throw, so an address that does not parse is left out
    // without ending the pass.
    auto a = asio::ip::make_address(addrs.guest, ec);
    if (!ec) guests.insert(a);
  }
  // The new set is complete before it is swapped in, so a sidecar checking a peer meanwhile sees
  // the old set or the new one, never a half-filled one.
  peers->replace(std::move(guests));
}

}  // namespace

// Name and port together identify a service, so one name on ports 80 and 443 gives two entries in
// the maps.
std::string NetworkAgentService::key() const { return fmt::format("{}:{}", name, port); }

// An element lacking one of the four required fields is skipped without failing the rest. Only
// connection_url may be absent; the pass does not dial such a service.
std::vector<NetworkAgentService> network_agent_services(const json& answer) {
  std::vector<NetworkAgentService> out;
  if (!answer.is_array()) return out;
  for (const auto& e : answer) {
    if (!e.is_object()) continue;
    auto name = string_at(e, "name");
    auto kind = string_at(e, "sandbox_kind");
    auto ref = string_at(e, "sandbox_ref");
    auto port = port_at(e);
    if (!name || !kind || !ref || !port) continue;
    out.push_back({*name, *kind, *ref, string_at(e, "connection_url"), *port});
  }
  return out;
}

// A dual-stack listener reports IPv4 peers in IPv4-mapped IPv6 form. Without the conversion they
// would equal neither the IPv4 loopback nor a stored IPv4 guest address.
bool SidecarPeers::admits(const asio::ip::address& peer) const {
  auto a = peer;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_loopback()) return true;
  std::lock_guard g(mutex_);
  return guests_.contains(a);
}

void SidecarPeers::replace(std::set<asio::ip::address> guests) {
  std::lock_guard g(mutex_);
  guests_ = std::move(guests);
}

// Both maps are changed across suspension points, so they and args must outlive the pass, and no
// second pass may run on the same maps meanwhile.
asio::awaitable<Result<void>> network_agent_reconcile(sandbox::SandboxManager& manager, std::string cloud_url,
                                                      std::string token, const NetworkAgentArgs& args,
                                                      ExposedMap& exposed, DialMap& dials) {
  const auto base = utils::trim_trailing_slashes(cloud_url);
  auto listed = co_await network_client::list_services(base, token);
  // Without a list nothing is touched: running servers and sidecars stay as they are.
  if (!listed) co_return std::unexpected(std::move(listed).error());
  const auto services = network_agent_services(*listed);

  // Local services: published through a tunnel server each.
  std::set<std::string> local_keys;
  for (const auto& svc : services) {
    auto target = co_await local_target(manager, svc.sandbox_ref);
    if (!target) continue;
    const auto key = svc.key();
    // Recorded for services already exposed too; otherwise the withdrawal step below would take
    // them down.
    local_keys.insert(key);
    if (exposed.contains(key)) continue;  // keeps the target it was started with
    auto started = co_await tov_proxy::Server::start_with_host(*target, svc.port, args.relay_url);
    if (!started) co_return std::unexpected(AppError::internal_error(started.error().joined()));
    json member = {{"connection_url", started->connection_url()},
                   {"device_name", nullptr},
                   {"sandbox_kind", svc.sandbox_kind},
                   {"sandbox_ref", svc.sandbox_ref}};
    auto recorded = co_await network_client::authed_json(token, "POST", base + "/networks/me/members", std::move(member));
    if (!recorded) co_return std::unexpected(std::move(recorded).error());  // the new server goes with it
    auto registered = co_await network_client::register_service(base, token, svc.name, svc.sandbox_kind,
                                                                svc.sandbox_ref, svc.port, started->connection_url());
    if (!registered) co_return std::unexpected(std::move(registered).error());
    // Stored only after both cloud calls succeeded. After a failure there is no entry, so the next
    // pass starts a new server for this key.
    exposed.emplace(key, NetworkAgentExposedService{svc.name, svc.sandbox_kind, svc.sandbox_ref, svc.port,
                                                    std::move(*started)});
  }

  // Withdraw what is no longer local.
  std::vector<std::string> gone;
  // Keys are gathered first because extracting an entry inside this loop would invalidate its
  // iterator.
  for (const auto& [key, entry] : exposed)
    if (!local_keys.contains(key)) gone.push_back(key);
  for (const auto& key : gone) {
    // The node handle owns the entry outside the map, which keeps its server alive through the
    // awaits below.
    auto node = exposed.extract(key);
    auto& entry = node.mapped();
    if (auto down = co_await entry.server.shutdown(); !down)
      spdlog::warn("network agent service shutdown failed for {}: {}", key, down.error().joined());
    std::optional<std::string> no_url;
    auto cleared = co_await network_client::register_service(base, token, entry.name, entry.sandbox_kind,
                                                             entry.sandbox_ref, entry.port, std::move(no_url));
    if (!cleared) co_return std::unexpected(std::move(cleared).error());
  }

  // Sidecars that ended by themselves are dialled again below.
  for (auto it = dials.tasks.begin(); it != dials.tasks.end();) {
    // The dial loop skips keys it finds in the map, so a finished task left here would never be
    // replaced.
    if (!it->second.is_finished()) {
      ++it;
      continue;
    }
    spdlog::warn("network dial sidecar exited for {}; restarting if still desired", it->first);
    it = dials.tasks.erase(it);
  }

  // Remote services: a sidecar each on the service's port.
  std::set<std::string> wanted;
  std::set<std::uint16_t> claimed;
  for (const auto& svc : services) {
    const auto key = svc.key();
    if (local_keys.contains(key)) continue;
    // Each sidecar listens on its service's port, so a port can serve one service. The first in
    // list order wins: with web:80 before api:80, the second insert fails and api:80 is skipped.
    if (!claimed.insert(svc.port).second) {
      spdlog::warn("skipping {} because another network service already uses local port {}", key, svc.port);
      continue;
    }
    // Not being added to wanted also means that a sidecar already running for this key is aborted
    // below.
    if (!svc.connection_url) continue;
    wanted.insert(key);
    if (dials.tasks.contains(key)) continue;  // stays even when the listed URL changed
    auto client =
        co_await tov_proxy::Client::connect_with_host(*svc.connection_url, args.relay_url, args.listen_host, svc.port);
    if (!client) co_return std::unexpected(AppError::internal_error(client.error().joined()));
    auto ex = co_await asio::this_coro::executor;
    dials.tasks.emplace(key, runtime::spawn_abortable(ex, run_sidecar(std::move(*client), dials.peers),
                                                      "network dial sidecar"));
  }

  // Ends the sidecars of services that left the list, turned local, lost their URL or lost their
  // port to an earlier service.
  for (auto it = dials.tasks.begin(); it != dials.tasks.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    it->second.abort();
    it = dials.tasks.erase(it);
  }

  // This also skips the peer refresh, so the peer set stays as it was; while it is empty, sidecars
  // serve loopback only.
  if (args.skip_hosts_sync) co_return Result<void>{};
  auto services_synced = co_await sync_network_services_to_hosts(manager, base, token);
  if (!services_synced) co_return std::unexpected(std::move(services_synced).error());
  auto refs = co_await network_member_refs(base, token);
  if (!refs) co_return std::unexpected(std::move(refs).error());
  // Has to come before the hosts sync below, which moves refs away.
  co_await refresh_sidecar_peers(manager, *refs, dials.peers);
  std::vector<std::string> proxy_names;
  for (const auto& key : wanted) {
    // The port holds no colon, so the last one is the separator even if the name has some: a:b:80
    // gives a:b.
    auto colon = key.rfind(':');
    if (colon != std::string::npos) proxy_names.push_back(key.substr(0, colon));
  }
  co_await sandbox::networking::sync_sdn_proxy_services_etc_hosts_for_members(manager, std::move(*refs),
                                                                              std::move(proxy_names));
  co_return Result<void>{};
}

}  // namespace kel_ctrl::cli
