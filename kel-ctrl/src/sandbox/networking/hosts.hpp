#pragma once
// Guest /etc/hosts lines: the alias rule, the guest script that rewrites the file in place, and
// the synchronisation of the sibling sandboxes' names.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "driver/driver.hpp"
#include "sandbox/helpers.hpp"
#include "sandbox/manager.hpp"

namespace kel_ctrl::sandbox::networking {

// 1 to 63 bytes of a-z, 0-9 and '-', neither first nor last a hyphen.
bool valid_hosts_alias(std::string_view alias);
// An IPv4 or IPv6 literal: addresses come from back ends and guests and end up in other guests'
// root shell commands.
bool valid_hosts_address(std::string_view address);
// Both of the above.
bool writable_host_entry(const driver::HostEntry& entry);

enum class HostsScriptForm { Sibling, NetworkService };

// The guest command that replaces, for each entry, the lines naming its alias first after an
// IPv4-looking address by one new line. Entries that are not writable are left out.
std::string hosts_script(std::span<const driver::HostEntry> entries, HostsScriptForm form);
// The network-service form: its lines end in "# tovu-sdn-service".
std::string hosts_replace_script(std::span<const driver::HostEntry> entries);

// A live sandbox with a guest address and an in-memory record.
struct Sibling {
  std::string id;
  SiblingHostEntry entry;
};
// Every sibling, in the handle map's order; addresses are read under a lease, no map lock held.
boost::asio::awaitable<std::vector<Sibling>> gather_siblings(SandboxManager& manager);

// Writes every sibling's name into every other sibling's /etc/hosts; only logs.
boost::asio::awaitable<void> sync_firecracker_siblings_etc_hosts(SandboxManager& manager);

// "entry"/"entries".
std::string_view entries_word(std::size_t n);

}  // namespace kel_ctrl::sandbox::networking
