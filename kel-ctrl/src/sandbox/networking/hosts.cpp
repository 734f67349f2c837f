/*
 * Builds shell scripts that rewrite a guest's /etc/hosts and uses them to teach running sandboxes
 * one another's names. A snapshot of handle slots and records is turned, through leases, into
 * addresses, then into a deduplicated entry list per target. That list is offered to the back end
 * first and goes out as a shell script when the back end does not report it as done. Names and
 * addresses are checked beforehand because they are spliced unescaped into the script text.
 */
#include "sandbox/networking/hosts.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "sandbox/networking/guest_exec.hpp"

namespace kel_ctrl::sandbox::networking {

namespace asio = boost::asio;

// The allowed characters include no quote, space, dollar or dot, so an alias can stand as it is in
// both the grep pattern and the echo of hosts_script. "web-1" passes; "Web", "-web" and "a.b" do
// not.
bool valid_hosts_alias(std::string_view alias) {
  if (alias.empty() || alias.size() > 63 || alias.front() == '-' || alias.back() == '-') return false;
  for (char c : alias) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool valid_hosts_address(std::string_view address) {
  if (address.empty() || address.size() > 64) return false;
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
  const std::string text(address);
  // Sixteen bytes hold an IPv6 address, the larger of the two forms; the parsed bytes are not
  // used, just the return code.
  unsigned char buf[16];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool writable_host_entry(const driver::HostEntry& entry) {
  return valid_hosts_alias(entry.host) && valid_hosts_address(entry.ip);
}

std::string hosts_script(std::span<const driver::HostEntry> entries, HostsScriptForm form) {
  std::string script = "sh -c 'tmp=$(mktemp); cat /etc/hosts > \"$tmp\"; ";
  // The marker goes after the alias, where the grep pattern does not look, so either form replaces
  // a line the other form wrote for the same alias.
  const std::string_view marker = form == HostsScriptForm::NetworkService ? " # tovu-sdn-service" : "";
  for (const auto& e : entries) {
    if (!writable_host_entry(e)) continue;
    script += fmt::format(
        "grep -vE \"^[[:space:]]*[0-9.]+[[:space:]]+{0}([[:space:]]|$)\" \"$tmp\" > \"$tmp.next\"; "
        "mv \"$tmp.next\" \"$tmp\"; echo \"{1} {0}{2}\" >> \"$tmp\"; ",
        e.host, e.ip, marker);
  }
  script += "cat \"$tmp\" > /etc/hosts; rm -f \"$tmp\"; '";
  return script;
}

std::string hosts_replace_script(std::span<const driver::HostEntry> entries) {
  return hosts_script(entries, HostsScriptForm::NetworkService);
}

std::string_view entries_word(std::size_t n) { return n == 1 ? "entry" : "entries"; }

asio::awaitable<std::vector<Sibling>> gather_siblings(SandboxManager& manager) {
  auto& s = manager.state();
  // Holding the slots by shared_ptr keeps them alive once the map locks are gone and a lease is
  // awaited.
  std::vector<std::pair<std::shared_ptr<HandleSlot>, Sibling>> slots;
  {
    auto records = co_await s.sandboxes.lock.read();
    auto handles = co_await s.handles.lock.read();
    for (const auto& [id, slot] : s.handles.map) {
      auto rec = s.sandboxes.map.find(id);
      // Without a record there is no slug to publish, so the handle is passed over.
      if (rec == s.sandboxes.map.end()) continue;
      slots.emplace_back(slot, Sibling{id, SiblingHostEntry{.alias = rec->second.slug,
                                                            .address = {},
                                                            .created = rec->second.created_instant}});
    }
    handles.unlock();
    records.unlock();
  }
  std::vector<Sibling> out;
  for (auto& [slot, sibling] : slots) {
    auto lease = co_await slot->lease_shared();
    // No lease or no addresses drops the sandbox altogether, both as a name and as a target; a
    // loopback address only leaves the entry's address empty.
    if (!lease) continue;
    auto addrs = lease->handle().vm_addresses();
    if (!addrs) continue;
    // A sandbox reached through the host's loopback forwards has no address its siblings reach
    // (it still learns theirs).
    if (!addrs->guest.starts_with("127.")) sibling.entry.address = addrs->guest;
    out.push_back(std::move(sibling));
  }
  co_return out;
}

asio::awaitable<void> sync_firecracker_siblings_etc_hosts(SandboxManager& manager) {
  auto siblings = co_await gather_siblings(manager);
  if (siblings.size() < 2) co_return;
  const auto waits = manager.state().network_waits;
  for (const auto& target : siblings) {
    std::vector<SiblingHostEntry> others;
    for (const auto& s : siblings) {
      if (s.id == target.id) continue;
      // A sibling with an empty address fails this check, so its name is not handed out although
      // it remains a target itself.
      if (!writable_host_entry({s.entry.alias, s.entry.address})) continue;
      others.push_back(s.entry);
    }
    auto entries = dedupe_sibling_host_entries(others);
    if (entries.empty()) continue;
    const auto script = hosts_script(entries, HostsScriptForm::Sibling);
    const auto n = entries.size();
    // A lease on the target alone: its running commands are not waited for, and the steps
    // below are bounded.
    auto lease = co_await manager.lease_shared(target.id);
    // The target may have gone since the snapshot was taken.
    if (!lease) continue;
    auto& handle = lease->handle();
    // Nothing means timeout, an error means failure, and the inner bool tells whether the back end
    // did the work. Only true skips the shell script; false falls through to it without a warning.
    auto by_backend = co_await sync_hosts_entries_within(handle, entries, waits.backend_hosts_sync);
    if (!by_backend) {
      spdlog::warn("Timed out backend /etc/hosts sync on {}; falling back to shell sync", target.id);
    } else if (!*by_backend) {
      spdlog::warn("Backend /etc/hosts sync failed on {}; falling back to shell sync: {}", target.id,
                   by_backend->error().message());
    } else if (**by_backend) {
      spdlog::info("Synced {} sibling /etc/hosts {} on {} via backend", n, entries_word(n), target.id);
      continue;
    }
    auto ran = co_await execute_within(handle, script, waits.guest_hosts_command);
    if (!ran) {
      spdlog::warn("Timed out syncing sibling /etc/hosts on {} after 10 seconds", target.id);
    } else if (!*ran) {
      spdlog::warn("Could not exec into {} to sync sibling /etc/hosts: {}", target.id, ran->error().message());
    } else if ((*ran)->exit_code != 0) {
      spdlog::warn("Sibling /etc/hosts sync returned non-zero on {}: exit={}, stderr={}", target.id, (*ran)->exit_code,
                   (*ran)->stderr);
    } else {
      spdlog::info("Synced {} sibling /etc/hosts {} on {}", n, entries_word(n), target.id);
    }
  }
}

}  // namespace kel_ctrl::sandbox::networking
