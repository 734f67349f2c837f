/*
 * Runs sandbox operations against a VM that belongs to another process. Work inside the guest
 * first gets an address from resolve_guest_ip, which takes it from owner_ or learns it from a DHCP
 * lease, and then goes over SSH; a newly learnt address flows through persist_guest_ip into owner_
 * and owner.json. Lifecycle calls act on the owner's pid instead: stop confirms that the pid is
 * still the process that wrote the record, sends SIGTERM, and polls until the process or its
 * record is gone. Checkpoint and fork are refused outright.
 */
#include "sandbox/reattach_handle.hpp"

#include <signal.h>
#include <unistd.h>

#include <fstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "driver/apple_virt/guest_mac_disk.hpp"
#include "driver/apple_virt/guest_network.hpp"
#include "driver/apple_virt_ssh.hpp"
#include "persistence/persistence_manager.hpp"

namespace kel_ctrl::sandbox {

namespace asio = boost::asio;
namespace av = driver::apple_virt;
namespace ssh = driver::apple_virt_ssh;

namespace {

// Process-wide rather than per handle: stop reads both while it runs, so a test has to set them
// before it calls stop.
std::chrono::milliseconds g_stop_wait{30000};
std::chrono::milliseconds g_stop_poll{200};

// Scans /proc/stat for the btime line, the kernel's boot time in Unix seconds. Lines with another
// first word are skipped whole; if the line is missing or its number unreadable, the result is
// nullopt.
std::optional<std::uint64_t> boot_time() {
  std::ifstream f("/proc/stat");
  std::string key;
  std::uint64_t v = 0;
  while (f >> key) {
    if (key == "btime" && f >> v) return v;
    f.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

// Unix seconds at which the process started.
std::optional<std::uint64_t> process_start_secs(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(f, line)) return std::nullopt;
  // The command name stands in parentheses and may itself contain spaces or ')', so fields are
  // counted from the last ')'. In "42 (a) b) S 1" the rest starts at "S".
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  // Fields after the command: state is the 3rd overall, start time the 22nd.
  for (int i = 3; i < 22; ++i) rest >> field;
  std::uint64_t ticks = 0;
  if (!(rest >> ticks)) return std::nullopt;
  auto bt = boot_time();
  if (!bt) return std::nullopt;
  // The start time is in clock ticks since boot. With a boot time of 1700000000, 12345 ticks and
  // 100 ticks per second, this gives 1700000123; the division drops the fraction.
  return *bt + ticks / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
}

std::optional<std::string> exe_of(const std::string& proc_entry) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink(proc_entry, ec);
  if (ec) return std::nullopt;
  return p.string();
}

// Text that does not parse as an IP address counts as not loopback, so execute keeps lease refresh
// on for it.
bool is_loopback(const std::string& address) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(address, ec);
  return !ec && a.is_loopback();
}

}  // namespace

// Guards against pid reuse. If the record was written at 1000 and the pid's present process
// started at 1500, that process cannot have written it. An earlier start is not proof either, so
// the executable must also resolve to the same path as ours. Anything unreadable under /proc gives
// false, and so does pid 0, which has no entry there and which kill would take to mean the
// caller's whole process group.
bool is_recorded_owner(pid_t pid, std::uint64_t started_at) {
  auto start = process_start_secs(pid);
  if (!start || *start > started_at) return false;
  auto theirs = exe_of(fmt::format("/proc/{}/exe", pid));
  auto ours = exe_of("/proc/self/exe");
  return theirs && ours && *theirs == *ours;
}

void ReattachHandle::set_stop_waits_for_tests(std::chrono::milliseconds wait, std::chrono::milliseconds poll) {
  g_stop_wait = wait;
  g_stop_poll = poll;
}

driver::Task<void> ReattachHandle::start() {
  // Nothing is booted here: success only means that the owner still runs.
  if (av::pid_alive(static_cast<pid_t>(owner_.owner_pid))) co_return Result<void>{};
  co_return std::unexpected(
      AppError::internal_error(fmt::format("owner pid {} is gone; cannot start via reattach", owner_.owner_pid)));
}

// A dead owner counts as stopped. The checks before the signal must keep their order ahead of
// kill, because SIGTERM ends the whole owner process, which for an embedded owner is more than
// this one VM.
driver::Task<void> ReattachHandle::stop() {
  const auto pid = static_cast<pid_t>(owner_.owner_pid);
  if (!av::pid_alive(pid)) co_return Result<void>{};
  if (owner_.owner_kind == av::OwnerKind::Embedded) {
    co_return std::unexpected(AppError::invalid_request(fmt::format(
        "sandbox {} is owned in-process by pid {} (embedded owner); ask that process to stop it instead of SIGTERMing "
        "the owner",
        owner_.sandbox_id, owner_.owner_pid)));
  }
  // A reused pid belongs to someone else: it never gets the owner's signal.
  if (!is_recorded_owner(pid, owner_.started_at)) {
    co_return std::unexpected(AppError::invalid_request(fmt::format(
        "sandbox {}: pid {} is no longer the process that recorded itself as the VM's owner; not signalling it",
        owner_.sandbox_id, owner_.owner_pid)));
  }
  if (::kill(pid, SIGTERM) != 0) {
    co_return std::unexpected(
        AppError::internal_error(fmt::format("sigterm owner {} failed: {}", owner_.owner_pid, std::strerror(errno))));
  }
  // Stays empty when the store cannot be opened; the wait below then depends on the pid alone.
  std::optional<std::filesystem::path> record;
  if (auto store = persistence::PersistenceManager::create()) {
    record = av::owner_json_path(store->sandboxes_dir(), owner_.sandbox_id);
  }
  const auto deadline = std::chrono::steady_clock::now() + g_stop_wait;
  auto ex = co_await asio::this_coro::executor;
  while (std::chrono::steady_clock::now() < deadline && av::pid_alive(pid)) {
    std::error_code ec;
    // A vanished record also means stopped, even while the process is still exiting. The error
    // code is tested as well, so that a failed lookup is not mistaken for a missing file.
    if (record && !std::filesystem::exists(*record, ec) && !ec) co_return Result<void>{};
    asio::steady_timer t(ex, g_stop_poll);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // The record may have gone during the last sleep, after the loop's final look, so it is checked
  // once more before a timeout is reported.
  if (av::pid_alive(pid)) {
    std::error_code ec;
    if (record && !std::filesystem::exists(*record, ec) && !ec) co_return Result<void>{};
    co_return std::unexpected(AppError::internal_error(fmt::format(
        "owner pid {} of sandbox {} is still running {}s after SIGTERM", owner_.owner_pid, owner_.sandbox_id,
        std::chrono::duration_cast<std::chrono::seconds>(g_stop_wait).count())));
  }
  co_return Result<void>{};
}

// Ends the owner and no more: no files of the sandbox are deleted here.
driver::Task<void> ReattachHandle::destroy() { co_return co_await stop(); }

void ReattachHandle::persist_guest_ip(const std::string& address, std::string_view failure_text) {
  // The handle keeps the address even if the file cannot be updated, so later calls on it need no
  // new lookup.
  owner_.guest_ip = address;
  auto store = persistence::PersistenceManager::create();
  if (!store) return;
  // Another owner may have replaced the record meanwhile: only the address of the same one changes.
  auto current = av::read_owner_json(store->sandboxes_dir(), owner_.sandbox_id);
  if (!current || !*current || (*current)->owner_pid != owner_.owner_pid ||
      (*current)->started_at != owner_.started_at) {
    return;
  }
  // Copied from the record on disk, so its other fields survive. The unchanged started_at matters
  // most: both the match above and is_recorded_owner rely on it.
  av::OwnerRecord next = **current;
  next.guest_ip = address;
  if (auto w = av::write_owner_json(store->sandboxes_dir(), next); !w) {
    spdlog::warn("apple_virt: {} {}: {}", owner_.sandbox_id, failure_text, w.error().message());
  }
}

// Gives the known address without testing that it still answers; only when there is none does it
// look for a lease. The action text is used solely to word the error.
driver::Task<std::string> ReattachHandle::resolve_guest_ip(std::string_view action) {
  if (owner_.guest_ip) co_return *owner_.guest_ip;
  const std::string id = owner_.sandbox_id;
  if (auto ip = co_await av::refresh_guest_ip_for_sandbox(id)) {
    const std::string a = ip->to_string();
    spdlog::info("apple_virt: {} resolved late guest_ip {} from DHCP lease (owner.json was published before DHCP "
                 "completed)",
                 id, a);
    persist_guest_ip(a, fmt::format("resolved late guest_ip {} but failed to persist owner.json", a));
    co_return a;
  }
  const bool alive = av::pid_alive(static_cast<pid_t>(owner_.owner_pid));
  const std::string state = alive ? fmt::format("the VM is running (owner pid {})", owner_.owner_pid)
                                  : fmt::format("the VM owner (pid {}) is gone; the VM is not running", owner_.owner_pid);
  std::vector<std::string> parts;
  for (const auto& l : co_await av::lease_sample_for_sandbox(id)) {
    parts.push_back(fmt::format("{} hw={} lease={:#x}", l.ip, l.hw_address, l.expiry));
  }
  const std::string sample = parts.empty() ? std::string("no DHCP leases match this guest's MAC") : fmt::format("{}", fmt::join(parts, "; "));
  co_return std::unexpected(AppError::command_execution_failed(fmt::format(
      "apple_virt: cannot {0} {1} — {2} but it never obtained a guest IP, so there is no SSH data plane to reach it. "
      "This usually means the guest image doesn't bring up DHCP networking and sshd within the boot probe window. "
      "Guest MAC {3}; DHCP lease sample: [{4}]. Next: read `~/.tovu/sandboxes/{1}/owner.log` for boot/DHCP errors; if "
      "the image is custom, rebuild it with install/build-apple-virt-image.sh (or recreate the sandbox from the default "
      "apple_virt image) so it ships the tovvm networking + sshd bootstrap; then `tovvm restart {1}`. If it still "
      "fails, `tovvm rm {1}` and recreate.",
      action, id, state, av::deterministic_apple_virt_guest_mac(id), sample)));
}

driver::Task<models::ExecuteCommandResponse> ReattachHandle::execute(std::string command) {
  CO_TRY_ASSIGN(address, co_await resolve_guest_ip("exec in"));
  // A loopback forward is a fixed endpoint of the owner's engine: no lease describes it.
  const bool refresh = !is_loopback(address);
  auto r = co_await ssh::exec_with_refresh(owner_.sandbox_id, ssh::sandbox_target(owner_.sandbox_id, address, owner_.ssh_port),
                                           std::move(command), refresh);
  // Saved before the result is looked at, so a new address is kept even when the command itself
  // failed.
  if (r.refreshed_address) persist_guest_ip(*r.refreshed_address, "failed to persist refreshed guest_ip in owner.json");
  co_return std::move(r.result);
}

driver::Task<void> ReattachHandle::run_interactive_shell(std::optional<std::string> working_dir) {
  CO_TRY_ASSIGN(address, co_await resolve_guest_ip("open a shell in"));
  // The banner goes to stderr, which leaves stdout to the session.
  std::fputs(fmt::format("\n── attached to {} via SSH @ {} (owner pid {}) ──\n\n", owner_.sandbox_id, address,
                         owner_.owner_pid)
                 .c_str(),
             stderr);
  co_return co_await ssh::interactive_shell(ssh::sandbox_target(owner_.sandbox_id, address, owner_.ssh_port),
                                            std::move(working_dir));
}

driver::Task<void> ReattachHandle::export_rootfs_tar(driver::AsyncWriter& out, driver::RootfsExportOpts opts) {
  // Checked first because resolve_guest_ip returns a recorded address without looking at the
  // owner; a dead one would otherwise show up only as an SSH failure.
  if (!av::pid_alive(static_cast<pid_t>(owner_.owner_pid))) {
    co_return std::unexpected(AppError::command_execution_failed(
        fmt::format("apple_virt owner pid {} is gone; cannot export rootfs", owner_.owner_pid)));
  }
  CO_TRY_ASSIGN(address, co_await resolve_guest_ip("export rootfs from"));
  co_return co_await ssh::stream_exec(ssh::sandbox_target(owner_.sandbox_id, address, owner_.ssh_port),
                                      opts.build_guest_command(), out);
}

boost::asio::awaitable<driver::VmMetrics> ReattachHandle::get_metrics() {
  driver::VmMetrics m;
  // A handle built with running false keeps reporting false, even while its owner is alive. The
  // other metrics stay at their defaults.
  m.running = running_ && av::pid_alive(static_cast<pid_t>(owner_.owner_pid));
  co_return m;
}

// Does no lookup of its own: until resolve_guest_ip has learnt an address, a record without one
// gives nullopt, as does an address that does not parse or has no known gateway.
std::optional<driver::VmAddresses> ReattachHandle::vm_addresses() const {
  if (!owner_.guest_ip) return std::nullopt;
  boost::system::error_code ec;
  auto a = asio::ip::make_address(*owner_.guest_ip, ec);
  if (ec) return std::nullopt;
  auto gw = av::host_gateway_for_guest_ip(a);
  if (!gw) return std::nullopt;
  return driver::VmAddresses{gw->to_string(), a.to_string()};
}

driver::Task<void> ReattachHandle::checkpoint(std::string, bool) {
  co_return std::unexpected(AppError::invalid_request("Checkpoint is not supported for detached apple_virt sandboxes"));
}

driver::Task<void> ReattachHandle::fork_to(std::string) {
  co_return std::unexpected(AppError::invalid_request("Fork is not supported for detached apple_virt sandboxes"));
}

}  // namespace kel_ctrl::sandbox
