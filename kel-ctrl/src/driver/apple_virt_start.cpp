// Booting an Apple VM and bringing its guest within reach: serial bootstrap, address search,
// SSH, mounts and the owner record.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "driver/apple_virt.hpp"
#include "driver/apple_virt/guest_mac_disk.hpp"
#include "driver/apple_virt/keypair.hpp"
#include "driver/apple_virt/owner_record.hpp"
#include "driver/apple_virt_thread.hpp"
#include "driver/ssh_bootstrap.hpp"
#include "proc/child.hpp"
#include "runtime/blocking.hpp"
#include "utils/debug_quote.hpp"
#include "utils/read_file.hpp"
#include "utils/unicode_text.hpp"

namespace kel_ctrl::driver::apple_virt {

namespace asio = boost::asio;
using asio::ip::address_v4;
using Baseline = std::map<address_v4, std::uint64_t>;
using Clock = std::chrono::steady_clock;

namespace {

// Provisioning in start_linux writes the sandbox id to this guest file, and the host-side search
// reads it back over SSH. A match proves that an address belongs to this sandbox and not to
// another guest that accepts the same key.
constexpr std::string_view kSandboxIdFile = "/root/.tovvm-sandbox-id";
// Stands in for the guest's own address while nat_forward_ is set; endpoint_port_ then holds the
// host port that leads to the guest's sshd.
constexpr std::string_view kLoopback = "127.0.0.1";

long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The result goes between single quotes that the caller's format string already supplies. A quote
// in the text closes that string, adds an escaped quote and opens it again: it's becomes it'\''s.
// Used outside single quotes, the result would not be quoted at all.
std::string quote_for_printf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out;
}

// The size test must come first, because std::equal reads as many characters from b as a has. The
// casts matter too: std::tolower is undefined for a negative char.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string opt_debug(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", utils::debug_quoted(*v)) : std::string("None");
}

// Runs `probe` over every address with at most `limit` at once; the first address whose probe
// succeeded, in finishing order. All probes are awaited.
asio::awaitable<std::optional<std::string>> first_proven(
    const std::vector<std::string>& addresses, std::size_t limit,
    std::function<asio::awaitable<bool>(std::string)> probe) {
  // Callers may pass an empty list: behind the loopback forward, for one, no address is matched by
  // MAC.
  if (addresses.empty()) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  using Chan = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<std::string>)>;
  // There is one slot per address and each probe sends one message, so try_send cannot find the
  // channel full. A lost message would leave `running` above zero and the receive loop waiting
  // forever. The shared pointer keeps the channel alive for the detached probes.
  auto ch = std::make_shared<Chan>(ex, addresses.size());
  std::size_t next = 0, running = 0;
  std::optional<std::string> winner;
  auto launch = [&](const std::string& a) {
    asio::co_spawn(
        ex,
        [ch, a, probe]() -> asio::awaitable<void> {
          bool ok = false;
          // A probe that throws counts as one that failed. The exception must not skip the send
          // below, since the loop waits for one message from each launched probe.
          try {
            ok = co_await probe(a);
          } catch (...) {
          }
          ch->try_send(boost::system::error_code{}, ok ? std::optional(a) : std::nullopt);
        },
        asio::detached);
  };
  // Fills the first batch; after that each finished probe makes room for one more. With 16
  // addresses and a limit of 8, eight start here and the other eight start one by one as results
  // come in.
  while (next < addresses.size() && running < limit) {
    launch(addresses[next++]);
    ++running;
  }
  while (running > 0) {
    auto got = co_await ch->async_receive(asio::use_awaitable);
    --running;
    // The first success is kept and later ones are ignored. The remaining addresses are still
    // launched, so the call lasts until the last probe has ended.
    if (got && !winner) winner = got;
    if (next < addresses.size()) {
      launch(addresses[next++]);
      ++running;
    }
  }
  co_return winner;
}

}  // namespace

// Answers true when at least one marker line was seen and each of them names lo. A listing without
// markers gives false, so a garbled console answer is not taken as proof that the guest has no
// network. With lo and eth0 listed, the eth0 line ends the scan with false.
bool only_loopback_devices(std::string_view listing) {
  bool any = false;
  while (!listing.empty()) {
    auto nl = listing.find('\n');
    std::string_view line = listing.substr(0, nl);
    listing = nl == std::string_view::npos ? std::string_view() : listing.substr(nl + 1);
    // Console lines can end in CR LF; with the CR left on, "lo\r" would not equal "lo" and would
    // pass for a real device.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The marker is 14 characters long, so the device name starts at offset 14. Other lines, such
    // as the smoke check's own marker, are skipped.
    if (!line.starts_with("__TOVVM_NET__=")) continue;
    // "*": the glob matched nothing, so the listing says nothing.
    if (line.substr(14) != "lo") return false;
    any = true;
  }
  return any;
}

// Without a known address the target's address is empty, so guest_ip_ has to be set before this is
// used for a connection. The port is the loopback forward's host port when there is one.
apple_virt_ssh::SshTarget AppleVirtHandle::ssh_target() const {
  return apple_virt_ssh::sandbox_target(sandbox_id_, guest_ip_.value_or(""), endpoint_port_);
}

bool AppleVirtHandle::loopback_endpoint(std::string_view address) const { return nat_forward_ && address == kLoopback; }

asio::awaitable<void> AppleVirtHandle::publish_owner() {
  publish_owner_json_best_effort(sandbox_id_, guest_ip_, endpoint_port_);
  co_return;
}

// The guest's own host key, read over its console, becomes the only key the sandbox accepts.
asio::awaitable<void> AppleVirtHandle::seed_host_key() {
  // The console has just answered the key provisioning; on a loaded host its next answer can
  // still come late, and a missed key leaves the first SSH connection to learn one unchecked.
  static constexpr const char* kRead = "cat /etc/ssh/ssh_host_ed25519_key.pub 2>/dev/null";
  auto r = co_await execute_via_serial_with_timeout(kRead, std::chrono::seconds(10));
  if (!r || r->exit_code != 0) {
    spdlog::debug("apple_virt: {} host key not read over the console ({}), asking once more", sandbox_id_,
                  r ? fmt::format("exit {}", r->exit_code) : r.error().message());
    r = co_await execute_via_serial_with_timeout(kRead, std::chrono::seconds(10));
  }
  if (!r || r->exit_code != 0) {
    spdlog::warn("apple_virt: {} host key not read over the console; the first SSH connection records it",
                 sandbox_id_);
    co_return;
  }
  std::string_view out = r->output;
  while (!out.empty()) {
    auto nl = out.find('\n');
    std::string_view line = utils::trim_unicode_space(out.substr(0, nl));
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    // The console output may hold other lines around the key; the first ed25519 line is the one
    // recorded, and the loop ends with it.
    if (!line.starts_with("ssh-ed25519 ")) continue;
    // type and key, without the comment.
    auto second = line.find(' ', 12);
    std::string key(second == std::string_view::npos ? line : line.substr(0, second));
    if (auto w = apple_virt_ssh::seed_known_hosts(sandbox_id_, key); !w) {
      spdlog::warn("apple_virt: {} could not record the guest host key: {}", sandbox_id_, w.error().message());
    }
    co_return;
  }
}

// Boots the VM, then makes the guest reachable in the way its kind needs: a macOS guest is just
// looked up in the DHCP leases, while a Linux guest goes through start_linux, after the loopback
// forwards are made if they are in use.
Task<void> AppleVirtHandle::start() {
  const auto entry = Clock::now();
  // Taken before the VM starts, so that the search can tell a lease that appeared or was renewed
  // since from an old one. Taken later, it might already contain the guest's new lease.
  Baseline baseline;
  for (const auto& l : co_await current_dhcp_leases()) baseline[l.ip] = l.expiry;

  int attempt = 1;
  for (;; ++attempt) {
    auto r = co_await send_cmd<VoidReply>([](Reply<VoidReply> rep) { return cmd::Start{std::move(rep)}; });
    // An outer error ends the start at once. Just the inner error, the VM start's own, is tested
    // for the storage race and may be tried again.
    if (!r) co_return std::unexpected(r.error());
    if (*r) break;
    const std::string e = r->error();
    const bool race = is_vz_storage_attachment_transient(e);
    // The race is retried after attempts 1 and 2; a third hit falls through to the error with the
    // longer advice. Any other start error is returned on its first occurrence.
    if (race && attempt < 3) {
      spdlog::warn("apple_virt: VM {} start attempt {}/{} hit VZ storage-attachment race ({}). Sleeping 2s and retrying.",
                   sandbox_id_, attempt, 3, e);
      co_await sleep_for(timings_.start_retry_pause);
      continue;
    }
    std::string suffix;
    if (race) {
      suffix = fmt::format(
          " — the rootfs is still attached to another process. Check `lsof ~/.tovu/sandboxes/{0}/rootfs.img` for the "
          "owning pid, then either stop that process or, if it's a long-lived host (desktop/tovvmd) that was built "
          "before owner.json was wired, restart it so the next start publishes ~/.tovu/sandboxes/{0}/owner.json. Peers "
          "will then reattach instead of racing VZ.",
          sandbox_id_);
    }
    co_return std::unexpected(
        AppError::sandbox_creation_failed(fmt::format("VM start failed after {} attempt(s): {}{}", attempt, e, suffix)));
  }
  // Set as soon as the VM runs, before it is known whether the guest can be reached.
  running_ = true;
  spdlog::info("apple_virt: VM {} started ({}ms since start() entry, {} attempt(s))", sandbox_id_, ms_since(entry),
               attempt);

  if (is_macos_) {
    // Up to ten lookups with a pause after each miss. Finding no address is not an error here:
    // start still succeeds and guest_ip_ is left as it was.
    for (int i = 0; i < 10; ++i) {
      if (auto ip = co_await refresh_guest_ip_for_sandbox(sandbox_id_)) {
        guest_ip_ = ip->to_string();
        spdlog::info("apple_virt: {} macOS guest IP {} discovered via DHCP lease (total start() = {}ms)", sandbox_id_,
                     *guest_ip_, ms_since(entry));
        co_return Result<void>{};
      }
      co_await sleep_for(timings_.macos_lookup_pause);
    }
    co_return Result<void>{};
  }

  if (nat_forward_) {
    auto port = co_await host_port_for_guest(22);
    if (port && *port) {
      endpoint_port_ = **port;
      // The ports the sandbox opened at create are reachable from the start on.
      for (auto p : open_ports_) {
        if (auto f = co_await host_port_for_guest(p); !f) {
          spdlog::warn("apple_virt: {} guest port {} has no loopback forward: {}", sandbox_id_, p, f.error().message());
        }
      }
    } else {
      spdlog::warn("apple_virt: {} has no loopback forward to the guest's port 22: {}", sandbox_id_,
                   port ? std::string("none made") : port.error().message());
      // Without a forward for port 22 the loopback address leads nowhere, so the rest of the start
      // must use the guest's own address, as if no forwarding had been asked for.
      nat_forward_ = false;
    }
  }
  co_return co_await start_linux(entry, std::move(baseline));
}

// Works from the console outwards: it wakes the console, installs key and id over it, learns the
// address, then opens SSH. If no address was reported, it searches from the host and then asks the
// guest again. It fails only when there is neither an address nor a console that answers; the
// steps done over SSH merely log their failures.
Task<void> AppleVirtHandle::start_linux(Clock::time_point entry, Baseline baseline) {
  const std::string id = sandbox_id_;
  auto read_raw = [this]() -> asio::awaitable<std::string> {
    auto r = co_await send_cmd<BytesReply>([](Reply<BytesReply> rep) { return cmd::ReadConsole{4096, std::move(rep)}; });
    // A failed read and an empty one both come back as an empty string, so the loops below treat
    // either as silence.
    co_return r && *r ? std::string((*r)->begin(), (*r)->end()) : std::string();
  };
  // Step 4: wait for the console to say anything, and on within the same bound for the guest to
  // show a login or shell prompt. What the console showed goes to the first exchange: a prompt
  // printed before it began would otherwise be waited for in vain, then typed for.
  std::string seen;
  {
    const auto until = Clock::now() + timings_.console_wake;
    bool awake = false;
    while (Clock::now() < until) {
      std::string got = co_await read_raw();
      if (got.empty()) {
        co_await sleep_for(timings_.console_poll);
        continue;
      }
      awake = true;
      seen += got;
      // Output alone does not end the wait; it goes on until a prompt shows or console_wake runs
      // out. `awake` records merely that something was printed, which is why the warning is tied
      // to it and not to the prompt.
      if (shows_console_prompt(seen)) break;
    }
    if (!awake) spdlog::warn("apple_virt: {} produced no serial output in 15s — mounts/IP probe will likely fail", id);
  }
  // Takes what is already waiting, up to 20 reads of 4096 bytes. The bound keeps a guest that
  // prints without pause from holding up the start.
  for (int i = 0; i < 20; ++i) {
    std::string got = co_await read_raw();
    if (got.empty()) break;
    seen += got;
  }
  // The boot messages before it say nothing the exchanges look for.
  constexpr std::size_t kKept = 4096;
  // Drops the oldest bytes, since a prompt is at the end: of 10000 bytes the first 5904 go and the
  // last 4096 stay.
  if (seen.size() > kKept) seen.erase(0, seen.size() - kKept);
  console_carry_ = utils::utf8_lossy(seen);

  // Step 6: install the daemon's key and the id file over the console; learn MAC and address.
  std::optional<std::string> reported_mac, reported_ip;
  Result<void> provisioned = std::unexpected(AppError::internal_error("not run"));
  {
    auto key = co_await runtime::blocking(vm_join_pool(), [] { return ensure_keypair(); });
    if (!key) {
      provisioned = std::unexpected(key.error());
    } else {
      // A guest without a network device gets its key too: its empty MAC must not end the chain.
      const std::string command = fmt::format(
          "install -d -m 700 /root/.ssh && printf '%s\\n' '{}' > /root/.ssh/authorized_keys && chmod 600 "
          "/root/.ssh/authorized_keys && printf '%s\\n' '{}' > {} && guest_iface=$(for iface_path in /sys/class/net/*; "
          "do iface=${{iface_path##*/}}; [ \"$iface\" = lo ] && continue; printf '%s' \"$iface\"; break; done) && "
          "guest_mac='' && {{ [ -z \"$guest_iface\" ] || guest_mac=$(cat \"/sys/class/net/$guest_iface/address\" "
          "2>/dev/null || true); }} && guest_ip='' && i=0 && while [ \"$i\" -lt 10 ]; do guest_ip=$(ip -4 -o addr show "
          "scope global 2>/dev/null | sed -n 's/.* inet \\([0-9.]*\\)\\/.*/\\1/p' | head -n 1) && [ -n \"$guest_ip\" ] "
          "&& break; i=$((i + 1)); sleep 0.2 2>/dev/null || sleep 1; done && printf '__TOVVM_GUEST_MAC__=%s\\n' "
          "\"$guest_mac\" && printf '__TOVVM_GUEST_IP__=%s\\n' \"$guest_ip\"",
          quote_for_printf(utils::trim_unicode_space(*key)), quote_for_printf(id), kSandboxIdFile);
      // The command's steps are chained with &&, so exit code 0 means that key and id file are
      // written and both marker lines printed. Running it again does no harm, because both files
      // are overwritten. It looks for an address up to ten times, about two seconds with 0.2 s
      // sleeps, and still exits 0 when it finds none.
      for (int attempt = 1; attempt <= 4; ++attempt) {
        auto r = co_await execute_via_serial_with_timeout(command, timings_.provision_timeout);
        if (r && r->exit_code == 0) {
          std::string_view out = r->output;
          while (!out.empty()) {
            auto nl = out.find('\n');
            std::string_view line = out.substr(0, nl);
            out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            // The first line of each kind counts. The marker must open the line, so the command's
            // own text, which has it after printf, is not mistaken for an answer. The offsets 20
            // and 19 are the lengths of the two markers.
            if (!reported_mac && line.starts_with("__TOVVM_GUEST_MAC__=")) {
              reported_mac = normalize_mac_address(line.substr(20));
            } else if (!reported_ip && line.starts_with("__TOVVM_GUEST_IP__=")) {
              std::string t(utils::trim_unicode_space(line.substr(19)));
              boost::system::error_code ec;
              (void)asio::ip::make_address(t, ec);
              // An empty or malformed address leaves reported_ip unset, which later sends the
              // start into the address search.
              if (!ec && !t.empty()) reported_ip = t;
            }
          }
          spdlog::info("apple_virt: {} key provisioned (attempt {}, guest_mac={}, guest_ip={})", id, attempt,
                       opt_debug(reported_mac), opt_debug(reported_ip));
          provisioned = {};
          break;
        }
        // A command that ran but failed and a console that did not answer are both tried again.
        // After the fourth attempt `provisioned` holds the last error, which is logged and does
        // not end the start.
        if (r) {
          provisioned = std::unexpected(AppError::internal_error(fmt::format(
              "authorized_keys install exited {}: {}", r->exit_code, utils::trim_unicode_space(r->output))));
        } else {
          provisioned = std::unexpected(r.error());
        }
        if (attempt < 4) co_await sleep_for(timings_.provision_pause);
      }
    }
  }

  bool ssh_ready = false, serial_ok = false, no_network = false;
  // Behind the loopback forward every address the guest has is reached at the endpoint.
  auto endpoint_for = [this](const std::string& guest_address) {
    if (nat_forward_) {
      // The guest's own address is kept aside here, because the returned loopback address replaces
      // it in guest_ip_.
      reported_guest_ip_ = guest_address;
      return std::string(kLoopback);
    }
    return guest_address;
  };
  if (!provisioned) {
    spdlog::warn("apple_virt: {} key provisioning failed: {}", id, provisioned.error().message());
  } else {
    // Must come before the first SSH connection below: with no key recorded yet, that connection
    // would accept whatever key it is shown.
    co_await seed_host_key();
    if (reported_mac && !ascii_iequal(*reported_mac, guest_mac_)) {
      spdlog::info("apple_virt: {} guest reported MAC {} (configured {})", id, *reported_mac, guest_mac_);
      // The guest's report replaces the configured MAC, since the lease search matches on
      // guest_mac_ and would look for the wrong device otherwise.
      guest_mac_ = *reported_mac;
    }
    if (reported_ip) {
      guest_ip_ = endpoint_for(*reported_ip);
      spdlog::info("apple_virt: {} guest ip={} (serial bootstrap)", id, *guest_ip_);
      auto w = co_await ssh_master_->open_within(ssh_target(), timings_.ssh_wait);
      if (w) {
        spdlog::info("apple_virt: {} ssh ready after serial bootstrap (total start() = {}ms)", id, ms_since(entry));
        ssh_ready = true;
        co_await mount_virtiofs_shares_over_ssh(ssh_target());
      } else {
        // guest_ip_ stays set in this case, so the address search is skipped and the start goes on
        // to publish the address; the setup over SSH is left out.
        spdlog::warn("apple_virt: {} discovered guest IP {} during serial bootstrap, but ssh is not ready yet: {}", id,
                     *guest_ip_, w.error().message());
      }
    }
  }

  if (!guest_ip_) {
    // The same exchange lists the guest's network devices: with none but loopback there is no
    // address to search for, on the host or in the guest.
    auto r = co_await execute_via_serial_with_timeout(
        "printf '__TOVVM_SERIAL_OK__\\n'; for n in /sys/class/net/*; do printf '__TOVVM_NET__=%s\\n' \"${n##*/}\"; done",
        timings_.smoke_timeout);
    if (!r) {
      spdlog::warn("apple_virt: {} serial console became silent after key provisioning: {}", id, r.error().message());
    } else if (r->exit_code == 0 && r->output.find("__TOVVM_SERIAL_OK__") != std::string::npos) {
      // This flag decides later whether a guest without an address is still usable. The device
      // listing is trusted just here, where the exit code and the marker show that the command ran
      // to its end.
      serial_ok = true;
      no_network = only_loopback_devices(r->output);
    } else {
      spdlog::warn("apple_virt: {} serial smoke check produced unexpected output: exit={} output={}", id, r->exit_code,
                   utils::debug_quoted(utils::trim_unicode_space(r->output)));
    }

    const auto discovery_start = Clock::now();
    if (no_network) {
      spdlog::info("apple_virt: {} has no network device; commands use the serial console", id);
      if (!mounts_.empty()) co_await mount_virtiofs_shares();
    } else if (auto found = co_await discover_guest_ip_via_host(baseline)) {
      // Does not go through endpoint_for: behind the forward the search probes loopback alone, so
      // the result is already the endpoint.
      guest_ip_ = *found;
      spdlog::info("apple_virt: {} guest ip={} (host-discovered + ssh-verified in {}ms)", id, *guest_ip_,
                   ms_since(discovery_start));
      spdlog::info("apple_virt: {} ssh ready (total start() = {}ms)", id, ms_since(entry));
      ssh_ready = true;
      co_await mount_virtiofs_shares_over_ssh(ssh_target());
    } else if (serial_ok) {
      if (auto probed = co_await probe_guest_ip()) {
        guest_ip_ = endpoint_for(*probed);
        spdlog::info("apple_virt: {} guest ip={} (serial probe fallback in {}ms)", id, *guest_ip_,
                     ms_since(discovery_start));
        auto w = co_await ssh_master_->open_within(ssh_target(), timings_.ssh_wait);
        if (w) {
          spdlog::info("apple_virt: {} ssh ready after serial fallback (total start() = {}ms)", id, ms_since(entry));
          ssh_ready = true;
          co_await mount_virtiofs_shares_over_ssh(ssh_target());
        } else {
          spdlog::warn("apple_virt: {} ssh not ready within 60s: {}. Falling back to serial.", id, w.error().message());
          // Clearing the address makes the check below see a serial-only guest and return success,
          // and the shares are mounted over the console instead.
          guest_ip_.reset();
          if (!mounts_.empty()) co_await mount_virtiofs_shares();
        }
      } else {
        spdlog::warn("apple_virt: {} could not discover guest IP from host or serial probe; exec/shell will use serial "
                     "fallback",
                     id);
        if (!mounts_.empty()) co_await mount_virtiofs_shares();
      }
    } else {
      spdlog::warn("apple_virt: {} host-side discovery found no guest IP and the serial console was already silent; "
                   "skipping serial IP probe",
                   id);
    }
  }

  if (!guest_ip_) {
    // A console that answers is enough for a successful start, without the SSH setup and the owner
    // record below.
    if (serial_ok) co_return Result<void>{};
    co_return std::unexpected(AppError::sandbox_creation_failed(fmt::format(
        "apple_virt: {0} booted but never came up on the network: no DHCP lease for guest MAC {1}, and the hvc0 serial "
        "console produced no output — so there is neither an SSH nor a serial control plane to reach the guest. The "
        "image almost certainly doesn't ship the tovvm apple_virt bootstrap (early hvc0 serial shell + DHCP networking "
        "+ sshd). Rebuild it with install/build-apple-virt-image.sh, or recreate the sandbox from the default "
        "apple_virt image. Boot diagnostics: ~/.tovu/sandboxes/{0}/owner.log.",
        id, guest_mac_)));
  }

  if (ssh_ready) {
    // Runs one setup command over the open master. A failure is logged and the start goes on, as
    // the guest is already reachable.
    auto finish = [&](std::string command, std::string_view what) -> asio::awaitable<void> {
      auto r = co_await ssh_master_->exec(ssh_target(), std::move(command));
      if (!r) spdlog::warn("apple_virt: {} failed to enable {} over ssh: {}", id, what, r.error().message());
      else if (r->exit_code != 0) {
        spdlog::warn("apple_virt: {} failed to enable {} over ssh: exit={} stderr={}", id, what, r->exit_code,
                     utils::trim_unicode_space(r->stderr));
      }
    };
    // Existing lines, commented out or not, are deleted before one is appended, so repeated starts
    // do not pile them up and no earlier "no" remains, which sshd would prefer as the first value
    // it reads. The reload group ends in `true`, so a non-zero exit points to the edit and not to
    // a missing reload tool.
    co_await finish(
        "sed -i '/^[# ]*AllowTcpForwarding/d' /etc/ssh/sshd_config && echo 'AllowTcpForwarding yes' >> "
        "/etc/ssh/sshd_config && (pkill -HUP sshd 2>/dev/null; rc-service sshd reload 2>/dev/null; true)",
        "AllowTcpForwarding");
    // The first write sets the running kernel and may fail where that setting does not exist; the
    // semicolon drops its status. The file under sysctl.d keeps the value for later boots, and its
    // status is the one reported.
    co_await finish(
        "echo 1 > /proc/sys/kernel/unprivileged_userns_clone 2>/dev/null; mkdir -p /etc/sysctl.d && echo "
        "'kernel.unprivileged_userns_clone=1' > /etc/sysctl.d/99-userns.conf",
        "unprivileged_userns_clone");
    // Console provisioning replaced root's authorized_keys with the daemon's key alone, so the
    // user's key, if there is one, has to be added again at each start.
    std::vector<std::string> keys;
    if (auto k = co_await runtime::blocking(vm_join_pool(), [] { return ensure_keypair(); })) keys.push_back(*k);
    if (user_ssh_public_key_) keys.push_back(*user_ssh_public_key_);
    if (!keys.empty()) {
      auto r = co_await ssh_master_->exec(ssh_target(), ssh_bootstrap::post_boot_authorized_keys_command(keys));
      if (!r) spdlog::info("Apple Virtualization: SSH key injection over ssh failed: {}", r.error().message());
      else if (r->exit_code != 0) {
        spdlog::info("Apple Virtualization: SSH key injection over ssh exited {}: {}", r->exit_code, r->output);
      } else {
        spdlog::info("Apple Virtualization: installed {} key(s) in authorized_keys for {}", keys.size(), id);
      }
    }
  }
  co_await publish_owner();
  co_return Result<void>{};
}

// Repeats rounds of gathering addresses and probing them over SSH until one is proven or time runs
// out. A round first looks for the guest whose id file matches, then accepts a plain key login on
// an address leased to the guest's MAC. No result means that the caller should try the console.
asio::awaitable<std::optional<std::string>> AppleVirtHandle::discover_guest_ip_via_host(Baseline baseline) {
  const auto start = Clock::now();
  const auto deadline = start + timings_.discovery_deadline;
  const std::string probe_cmd = fmt::format("cat {} 2>/dev/null", kSandboxIdFile);
  const std::string id = sandbox_id_;
  std::uint32_t attempt = 0;
  while (Clock::now() < deadline) {
    ++attempt;
    // Read anew in each round, since the guest may get its lease while the search is running.
    auto leases = co_await current_dhcp_leases();
    std::vector<std::string> probe_list, mac_matched_list;
    std::size_t mac_matched = 0, renewed = 0;
    if (nat_forward_) {
      // The lease file and the ARP table describe networks this guest is not on: the loopback
      // forward is its only address here.
      probe_list.emplace_back(kLoopback);
    } else {
      auto c = host_discovery_candidates_for_guest(leases, baseline, guest_mac_);
      mac_matched = c.mac_matched;
      renewed = c.renewed;
      for (std::size_t i = 0; i < c.ordered.size() && probe_list.size() < 16; ++i) {
        probe_list.push_back(c.ordered[i].to_string());
        // Relies on `ordered` listing the MAC matches first. With 2 matches among 5 candidates,
        // all five are probed for the id and the first two may also be accepted by login alone.
        if (i < c.mac_matched) mac_matched_list.push_back(c.ordered[i].to_string());
      }
      std::vector<std::string> extras;
      auto add_extra = [&](const std::string& a) {
        if (extras.size() < 16 && std::find(extras.begin(), extras.end(), a) == extras.end()) extras.push_back(a);
      };
      if (auto text = utils::read_file_bytes(std::filesystem::path(kDhcpLeasesPath))) {
        auto parsed = parse_macos_dhcpd_leases(*text);
        // Latest expiry first, so that the limit of 16 extras drops the oldest leases.
        std::stable_sort(parsed.begin(), parsed.end(), [](const auto& a, const auto& b) { return a.expiry > b.expiry; });
        for (const auto& l : parsed) add_extra(l.ip.to_string());
      }
      // The ARP table is asked only when the lease file left room. If `arp` cannot run or fails,
      // the round goes on with what it has.
      if (extras.size() < 16) {
        proc::Command arp_cmd;
        arp_cmd.program = "arp";
        arp_cmd.args.push_back("-an");
        arp_cmd.inherit_env = true;
        auto arp = co_await proc::run(std::move(arp_cmd));
        if (arp && arp->status.success()) {
          for (const auto& a : arp_candidate_addresses(utils::utf8_lossy(arp->out))) add_extra(a.to_string());
        }
      }
      // Extras fill the places the candidates left and skip duplicates: 5 candidates leave room
      // for 11. Coming last, they are also probed last.
      for (const auto& a : extras) {
        if (probe_list.size() >= 16) break;
        if (std::find(probe_list.begin(), probe_list.end(), a) == probe_list.end()) probe_list.push_back(a);
      }
    }
    if (probe_list.empty()) {
      co_await sleep_for(timings_.discovery_idle_pause);
      continue;
    }
    const std::uint16_t port = endpoint_port_;
    // Named, not temporaries: g++ 12 destroys a temporary closure twice around a co_await.
    std::function<asio::awaitable<bool>(std::string)> id_probe = [id, probe_cmd, port](std::string a) -> asio::awaitable<bool> {
      // Built without known_hosts, so probing a stranger's address does not record its host key
      // for this sandbox.
      apple_virt_ssh::SshTarget t{a, port};
      auto r = co_await apple_virt_ssh::try_exec_key_only(std::move(t), probe_cmd);
      if (!r) {
        spdlog::debug("apple_virt: host-side probe {} -> {} failed: {}", id, a, r.error().message());
        co_return false;
      }
      // A login alone is not enough, as another sandbox's guest may accept the same key; the id it
      // returns must be this one. Trimming removes the newline the file was written with.
      co_return *r && (*r)->exit_code == 0 && utils::trim_unicode_space((*r)->output) == id;
    };
    auto by_id = co_await first_proven(probe_list, 8, id_probe);
    if (by_id) co_return by_id;
    // Without an id file, only an address leased to this guest's MAC is taken.
    std::function<asio::awaitable<bool>(std::string)> lease_probe = [port](std::string a) -> asio::awaitable<bool> {
      apple_virt_ssh::SshTarget t{a, port};
      auto r = co_await apple_virt_ssh::try_exec_key_only(std::move(t), "true");
      co_return r && *r && (*r)->exit_code == 0;
    };
    auto by_lease = co_await first_proven(mac_matched_list, 4, lease_probe);
    if (by_lease) co_return by_lease;
    spdlog::info("apple_virt: host-side IP discovery attempt {} for {} saw {} candidate(s) ({} MAC-matched, {} renewed)",
                 attempt, id, probe_list.size(), mac_matched, renewed);
    // Stops before the deadline when neither a MAC match nor a renewed lease has shown up. Behind
    // the forward both counts stay 0, so there this shorter limit applies to each round that found
    // nothing.
    if (mac_matched == 0 && renewed == 0 && Clock::now() - start >= timings_.discovery_give_up) {
      std::vector<std::string> sample;
      for (std::size_t i = 0; i < leases.size() && i < 8; ++i) {
        sample.push_back(fmt::format("{} hw={} lease={:#x}", leases[i].ip.to_string(),
                                     leases[i].hw_address.value_or("-"), leases[i].expiry));
      }
      spdlog::info("apple_virt: host-side IP discovery for {} expected guest MAC {} but saw no DHCP signal within {}s; "
                   "lease sample: [{}]. Falling back to serial probe early",
                   id, guest_mac_, timings_.discovery_give_up.count(), fmt::join(sample, ", "));
      co_return std::nullopt;
    }
    co_await sleep_for(timings_.discovery_miss_pause);
  }
  co_return std::nullopt;
}

// Asks the guest over its console, with both `ip` and `ifconfig` because an image may lack either.
// The exit code is not tested, since a missing ifconfig would make it non-zero even when `ip`
// printed an address; what counts is whether the output holds a usable IPv4 address.
asio::awaitable<std::optional<std::string>> AppleVirtHandle::probe_guest_ip() {
  for (int attempt = 1; attempt <= 4; ++attempt) {
    auto r = co_await execute_via_serial_with_timeout("ip -4 -o addr show scope global 2>/dev/null; ifconfig 2>/dev/null",
                                                      timings_.probe_timeout);
    if (!r) {
      spdlog::info("apple_virt: ip probe attempt {} failed: {}", attempt, r.error().message());
    } else if (auto a = scan_first_nonlocal_ipv4(r->output)) {
      co_return a->to_string();
    } else {
      spdlog::info("apple_virt: ip probe attempt {} exit={} no IPv4 in output ({} chars): {}", attempt, r->exit_code,
                   r->output.size(), utils::debug_quoted(serial_first_chars(r->output, 200)));
    }
    co_await sleep_for(timings_.probe_pause);
  }
  co_return std::nullopt;
}

}  // namespace kel_ctrl::driver::apple_virt
