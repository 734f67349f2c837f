/*
 * Publishes service names and proxy aliases into the /etc/hosts of network members. Both sync
 * functions first try to reattach members that run under another process, then read the addresses
 * of those with a handle, build host entries and run the replace script in each member. That order
 * matters: a member without a handle has no address to read and would be left out. A member that
 * cannot be written does not stop the others.
 */
#include "sandbox/networking/members.hpp"

#include <unistd.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "sandbox/networking/guest_exec.hpp"
#include "sandbox/networking/hosts.hpp"
#include "sandbox/owner_record.hpp"
#include "sandbox/reattach_handle.hpp"

namespace kel_ctrl::sandbox::networking {

namespace asio = boost::asio;

namespace {

// Lets one writer serve both kinds of sync; the text goes into log messages only.
struct MemberTexts {
  std::string_view what;  // "SDN service" / "SDN proxy"
};

// Runs `script` in the member beside its running commands (never waiting for them); true on
// exit code 0.
asio::awaitable<bool> write_member_hosts(SandboxManager& manager, const std::string& id, std::string script,
                                         MemberTexts texts) {
  auto lease = co_await manager.lease_shared(id);
  // A member that yields no lease counts as not synced, without a log line.
  if (!lease) co_return false;
  auto ran = co_await execute_within(lease->handle(), std::move(script), manager.state().network_waits.guest_hosts_command);
  if (!ran) {
    spdlog::warn("Timed out syncing {} /etc/hosts on {} after 10 seconds", texts.what, id);
  } else if (!*ran) {
    spdlog::warn("Could not exec into {} to sync {} /etc/hosts: {}", id, texts.what, ran->error().message());
  } else if ((*ran)->exit_code != 0) {
    spdlog::warn("{} /etc/hosts sync returned non-zero on {}: exit={}, stderr={}", texts.what, id, (*ran)->exit_code,
                 (*ran)->stderr);
  } else {
    co_return true;
  }
  co_return false;
}

std::string_view sandboxes_word(std::size_t n) { return n == 1 ? "sandbox" : "sandboxes"; }

}  // namespace

// Copies the wanted slots under the map lock and waits for leases after releasing it, so a busy
// sandbox does not hold up the map. An id with no handle, lease or address is absent from the
// result, and callers read presence as "can be reached now".
asio::awaitable<std::map<std::string, driver::VmAddresses>> live_addresses(SandboxManager& manager,
                                                                          const std::set<std::string>& ids) {
  auto& s = manager.state();
  std::vector<std::pair<std::string, std::shared_ptr<HandleSlot>>> slots;
  {
    auto handles = co_await s.handles.lock.read();
    for (const auto& [id, slot] : s.handles.map)
      if (ids.contains(id)) slots.emplace_back(id, slot);
  }
  std::map<std::string, driver::VmAddresses> out;
  for (auto& [id, slot] : slots) {
    auto lease = co_await slot->lease_shared();
    if (!lease) continue;
    if (auto addrs = lease->handle().vm_addresses()) out.emplace(id, *addrs);
  }
  co_return out;
}

// Resolves the reference to a stored record, then goes on only for an Apple Virt sandbox that has
// no handle here and whose owner record names another live process. Such a sandbox gets a
// ReattachHandle built from that owner record. Every other case returns without adding a handle.
asio::awaitable<void> try_reattach_running_sdn_member_handle(SandboxManager& manager, std::string ref) {
  auto& s = manager.state();
  // Only a single path component can name a record.
  if (!persistence::is_valid_sandbox_id(ref)) co_return;
  // The reference is tried as an id first; if that load fails for whatever reason, it is looked up
  // as a slug, and the id found that way is loaded.
  auto record = s.persistence.load_sandbox_metadata(ref);
  if (!record) {
    auto by_slug = s.persistence.find_sandbox_by_slug(ref);
    if (!by_slug || !*by_slug) co_return;
    record = s.persistence.load_sandbox_metadata(**by_slug);
    if (!record) co_return;
  }
  if (record->backend_type != driver::BackendType::AppleVirt) co_return;
  const std::string id = record->id;
  {
    auto handles = co_await s.handles.lock.read();
    // An early exit that spares reading the owner record. It does not settle the matter, since a
    // handle can appear once this lock is released; the insert below therefore tests for vacancy
    // again.
    if (s.handles.map.contains(id)) co_return;
  }
  auto meta = record->to_meta(s.clock());
  auto owner = read_owner_json(s.persistence.sandboxes_dir(), id);
  if (!owner) {
    spdlog::warn("Could not read Apple Virt owner record for SDN member {}: {}", id, owner.error().message());
    co_return;
  }
  if (!*owner) co_return;
  // With no other live owner there is nothing to reattach to. The owner file is then removed,
  // unless it carries this process's own pid, in which case it stays.
  if (!owned_by_other_live_process(**owner)) {
    if ((*owner)->owner_pid != static_cast<std::uint32_t>(::getpid())) {
      (void)remove_owner_json(s.persistence.sandboxes_dir(), id);
    }
    co_return;
  }
  // A live handle is never replaced: a sandbox has one instance at a time.
  auto guard = co_await manager.lock_lifecycle(id);
  // The record read from disk is stored in memory only if the handle went in, so a sandbox that
  // gained a handle meanwhile keeps the record it has.
  if (co_await manager.insert_handle_if_vacant(id, std::make_unique<ReattachHandle>(**owner, true)))
    co_await manager.store_record(std::move(meta));
}

// Taking the set by value keeps it in this coroutine's frame, so the loop stays valid across
// suspensions. References are handled one after another.
asio::awaitable<void> ensure_sdn_member_handles(SandboxManager& manager, std::set<std::string> member_refs) {
  for (const auto& ref : member_refs) co_await try_reattach_running_sdn_member_handle(manager, ref);
}

asio::awaitable<void> sync_sdn_service_etc_hosts_for_members(SandboxManager& manager, std::set<std::string> member_refs,
                                                             std::vector<SdnServiceHostEntry> services) {
  co_await ensure_sdn_member_handles(manager, member_refs);
  // A service may run in a sandbox that is not a member, so its address is looked up as well; the
  // script still goes to members only.
  std::set<std::string> wanted = member_refs;
  for (const auto& svc : services) wanted.insert(svc.sandbox_ref);
  const auto live = co_await live_addresses(manager, wanted);

  std::vector<std::string> members;
  for (const auto& [id, addrs] : live)
    if (member_refs.contains(id)) members.push_back(id);
  std::vector<driver::HostEntry> entries;
  for (const auto& svc : services) {
    auto it = live.find(svc.sandbox_ref);
    if (it == live.end()) continue;
    driver::HostEntry e{svc.name, it->second.guest};
    if (writable_host_entry(e)) entries.push_back(std::move(e));
  }
  // Sorting brings equal names together, as unique drops only neighbours, and the stable sort
  // keeps the services' own order among them. With db at A, web at B and db at C, what remains is
  // db at A and web at B. Services without a live address were left out earlier, so they cannot
  // displace a usable one.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.host < b.host; });
  entries.erase(std::unique(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.host == b.host; }),
                entries.end());
  if (members.empty() || entries.empty()) co_return;

  // The entries are the same for every member, so one script is built and reused.
  const auto script = hosts_replace_script(entries);
  std::size_t synced = 0;
  for (const auto& id : members)
    if (co_await write_member_hosts(manager, id, script, {"SDN service"})) ++synced;
  if (synced > 0) {
    spdlog::info("Synced {} SDN service host {} into {} {}", entries.size(), entries_word(entries.size()), synced,
                 sandboxes_word(synced));
  }
}

asio::awaitable<void> sync_sdn_proxy_services_etc_hosts_for_members(SandboxManager& manager,
                                                                    std::set<std::string> member_refs,
                                                                    std::vector<std::string> aliases) {
  co_await ensure_sdn_member_handles(manager, member_refs);
  // Filtering here, although the script builder skips bad aliases too, allows the early return and
  // keeps the logged count to aliases that pass the rule.
  std::erase_if(aliases, [](const std::string& a) { return !valid_hosts_alias(a); });
  if (aliases.empty()) co_return;
  const auto live = co_await live_addresses(manager, member_refs);
  std::size_t synced = 0;
  for (const auto& [id, addrs] : live) {
    std::vector<driver::HostEntry> entries;
    // All aliases point to the member's own host gateway, which is read per member, so the script
    // is rebuilt on each turn.
    for (const auto& alias : aliases) entries.push_back({alias, addrs.host_gateway});
    if (co_await write_member_hosts(manager, id, hosts_replace_script(entries), {"SDN proxy"})) ++synced;
  }
  if (synced > 0) {
    spdlog::info("Synced {} SDN proxy host alias{} into {} {}", aliases.size(), aliases.size() == 1 ? "" : "es", synced,
                 sandboxes_word(synced));
  }
}

}  // namespace kel_ctrl::sandbox::networking
