// Creating Apple VM sandboxes, and the guest-facing operations of the live handle: commands,
// the interactive shell, shared folders and the root-filesystem export.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "config.hpp"
#include "driver/apple_virt.hpp"
#include "driver/apple_virt/guest_mac_disk.hpp"
#include "driver/apple_virt/owner_record.hpp"
#include "driver/apple_virt_thread.hpp"
#include "driver/guest_command.hpp"
#include "driver/macos_bootstrap.hpp"
#include "driver/ssh_bootstrap.hpp"
#include "persistence/persistence_manager.hpp"
#include "runtime/blocking.hpp"
#include "utils/data_dir.hpp"
#include "utils/ssh_identity.hpp"
#include "utils/unicode_text.hpp"

namespace kel_ctrl::driver::apple_virt {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using models::ExecuteCommandResponse;

namespace {

AppError failed(std::string text) { return AppError::command_execution_failed(std::move(text)); }

// The steps are chained with &&, so the exit code is zero only if the folder exists, the mount
// succeeded and mountpoint confirms it. The tag is derived from the sandbox path exactly as in
// create_sandbox; if the two differed, the guest would ask for a share that was not attached.
std::string mount_command(const models::MountConfig& m) {
  const std::string path = shell_quote(m.sandbox_path);
  return fmt::format("mkdir -p {0} && mount -t virtiofs {1} {0} && mountpoint -q {0}", path,
                     shell_quote(virtiofs_mount_tag(m.sandbox_path)));
}

// One override for the whole process. The create functions copy it into the handle's init, so it
// has to be set before the create it should affect; while empty, the init keeps its own defaults.
std::optional<AppleVirtTimings>& test_timings() {
  static std::optional<AppleVirtTimings> t;
  return t;
}

// Follows links, and treats a path that cannot be examined as not being a regular file.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// What one create made, and only that, goes again when the create fails.
struct MadeByCreate {
  fs::path dir;
  // True only if the folder was absent before this create, so a failed create over an existing
  // sandbox keeps its folder.
  bool made_dir = false;
  // A path is added only after this create has made the file; files found in place are left out
  // and so survive undo.
  std::vector<fs::path> files;
  // Files go first, newest to oldest, because the plain remove deletes a folder only when it is
  // empty. A folder that still holds something else therefore stays. Errors are ignored so that
  // the caller can report the failure that led here.
  void undo() const {
    std::error_code ignored;
    for (auto it = files.rbegin(); it != files.rend(); ++it) fs::remove(*it, ignored);
    if (made_dir) fs::remove(dir, ignored);
  }
};

// The sandbox's copy of an image file, made once and kept across creates.
Result<void> private_clone(const fs::path& from, const fs::path& to, std::string_view what, MadeByCreate& made) {
  // An existing file is a success but is not added to `made`. It holds the guest's state from
  // earlier runs, and a later failure in this create must not delete it.
  if (is_regular(to)) return {};
  if (auto c = cow_clone_or_copy(from, to); !c) return c;
  made.files.push_back(to);
  spdlog::info("Apple Virtualization: created per-sandbox macOS {} at {}", what, to.string());
  return {};
}

// The macOS steps of create: the disk and auxiliary storage clones, the bootstrap disc with the
// daemon's key, and the VM thread on the Mac platform.
Task<std::unique_ptr<VmHandle>> create_macos(const CreateParams& p, const MacOsImage& image, MadeByCreate& made,
                                             const std::string& mac, std::optional<VirtualNetworkConfig> network,
                                             bool vmnet) {
  auto creation = [](std::string t) { return std::unexpected(AppError::sandbox_creation_failed(std::move(t))); };
  const std::string& id = p.id;
  if (!p.mounts.empty()) {
    spdlog::warn("apple_virt: macOS guests don't support VirtioFS mounts yet — ignoring {} mount(s)", p.mounts.size());
  }
  MacOsVmInputs in;
  in.meta = image.meta;
  in.disk = made.dir / "disk.img";
  in.aux = made.dir / "aux.bin";
  in.bootstrap_iso = made.dir / "tovvm-bootstrap.iso";
  if (auto c = private_clone(image.disk, in.disk, "disk clone", made); !c) co_return std::unexpected(c.error());
  if (auto c = private_clone(image.aux, in.aux, "aux storage", made); !c) co_return std::unexpected(c.error());

  // Generating a key waits for a lock and a child process, so it runs on the blocking pool and
  // does not hold up the coroutine's executor.
  auto key = co_await runtime::blocking(runtime::shared_pool(), [] { return ssh_identity::ensure_keypair(); });
  if (!key) co_return std::unexpected(AppError::command_execution_failed(key.error()));
  std::optional<BootstrapRegistration> registration;
  // A registration that cannot be read does not fail the create; the variable stays empty and the
  // disc is built without it.
  if (auto r = read_bootstrap_registration(made.dir.parent_path(), id); r) {
    registration = *r;
  } else {
    spdlog::warn("apple_virt: {} read bootstrap-registration.json failed: {} — building ISO without host registration",
                 id, r.error().message());
  }
  // Sampled before the build, because the disc is written again on each create. Checked
  // afterwards, the file would exist in either case and undo could not tell a new disc from an
  // earlier one.
  const bool had_iso = fs::exists(in.bootstrap_iso);
  if (auto b = macos_bootstrap::build_bootstrap_iso(*key, in.bootstrap_iso, registration); !b) {
    co_return creation(fmt::format("build bootstrap iso for {}: {}", id, b.error().message()));
  }
  if (!had_iso) made.files.push_back(in.bootstrap_iso);
  spdlog::info("Apple Virtualization: wrote bootstrap iso at {}", in.bootstrap_iso.string());

  // Without a requested count the image's minimum applies, but at least 2: a minimum of 1 gives 2
  // and a minimum of 4 gives 4.
  in.cpus = p.cpus.value_or(std::max<std::uint32_t>(image.meta.min_cpus, 2));
  // The same rule for memory, with a floor of 2147483648 bytes, which is 2 GiB.
  in.memory = p.memory.value_or(std::max<std::uint64_t>(image.meta.min_memory_bytes, 2147483648ull));
  in.guest_mac = mac;
  in.network = std::move(network);

  AppleVirtHandleInit init;
  init.sandbox_id = id;
  init.guest_mac = mac;
  init.is_macos = true;
  // Forwarding belongs to the built-in NAT; a guest on a vmnet attachment goes without it.
  init.nat_forward = !vmnet;
  if (test_timings()) init.timings = *test_timings();
  const auto cpus = in.cpus;
  const auto memory = in.memory;
  // The lambda holds its own copy of the inputs, so the thread does not depend on this coroutine's
  // locals. It is mutable so that the copy can be moved into the thread's main function.
  auto handle = AppleVirtHandle::spawn(std::move(init),
                                       [in](CommandReceiver rx) mutable { vm_thread_main_macos(std::move(in), std::move(rx)); });
  if (!handle) co_return creation(fmt::format("Failed to spawn macOS VM thread: {}", handle.error().text()));
  spdlog::info("Apple Virtualization: created sandbox {} (cpus={}, memory={}MB, image={})", id, cpus, memory / 1048576,
               p.image);
  co_return std::unique_ptr<VmHandle>(std::move(*handle));
}

}  // namespace

// Affects handles created afterwards; passing nothing restores the defaults for them.
void AppleVirtBackend::set_timings_for_tests(std::optional<AppleVirtTimings> t) { test_timings() = t; }

// ---- commands ---------------------------------------------------------------------------------

// Start looks for a macOS guest's lease for a few seconds only; a guest that boots slower leases
// its address later, and without it no command could reach the guest (it has no console).
asio::awaitable<void> AppleVirtHandle::adopt_macos_lease() {
  // Does nothing for Linux guests or once an address is known, so callers can run it before each
  // operation.
  if (!is_macos_ || guest_ip_) co_return;
  // When no lease is found the address stays empty, and the caller decides between a fallback and
  // an error.
  if (auto ip = co_await refresh_guest_ip_for_sandbox(sandbox_id_)) {
    guest_ip_ = ip->to_string();
    spdlog::info("apple_virt: {} macOS guest IP {} discovered via DHCP lease after start", sandbox_id_, *guest_ip_);
  }
}

// Prefers SSH and uses the serial console only while no guest address is known. Once there is an
// address, an SSH failure is returned to the caller and not retried over the console.
Task<ExecuteCommandResponse> AppleVirtHandle::execute(std::string command) {
  if (!running_) co_return std::unexpected(failed("VM is not running"));
  co_await adopt_macos_lease();
  if (!guest_ip_) {
    spdlog::warn("apple_virt: {} has no guest IP cached; falling back to serial exec", sandbox_id_);
    co_return co_await execute_via_serial_with_timeout(std::move(command), timings_.exec_timeout);
  }
  auto r = co_await apple_virt_ssh::exec_with_refresh(sandbox_id_, ssh_target(), std::move(command), !nat_forward_,
                                                       ssh_master_.get());
  // A changed address is kept even if the command itself failed, since the result travels
  // separately. It is stored before publish_owner runs, so the handle already holds the new
  // address at that point.
  if (r.refreshed_address) {
    guest_ip_ = *r.refreshed_address;
    co_await publish_owner();
  }
  co_return std::move(r.result);
}

Task<void> AppleVirtHandle::export_rootfs_tar(AsyncWriter& out, RootfsExportOpts opts) {
  if (!running_) co_return std::unexpected(failed("Apple Virtualization VM is not running"));
  co_await adopt_macos_lease();
  // There is no console fallback here: the serial path merges stderr into the output and converts
  // it to text, which would corrupt a tar stream.
  if (!guest_ip_) co_return std::unexpected(failed("guest IP not yet available; rootfs export requires SSH"));
  co_return co_await apple_virt_ssh::stream_exec(ssh_target(), opts.build_guest_command(), out);
}

// Opens an SSH shell when the guest's address is known. Otherwise it bridges this process's
// terminal to the serial console: drain old output, switch the terminal to raw mode, copy bytes
// both ways until detach or an error, then restore the terminal.
Task<void> AppleVirtHandle::run_interactive_shell(std::optional<std::string> working_dir) {
  if (!running_) co_return std::unexpected(failed("VM is not running"));
  co_await adopt_macos_lease();
  if (guest_ip_) {
    std::fputs(fmt::format("\n── attached to {} via SSH @ {} ──\n\n", sandbox_id_, *guest_ip_).c_str(), stderr);
    co_return co_await apple_virt_ssh::interactive_shell(ssh_target(), std::move(working_dir));
  }
  spdlog::warn("apple_virt: {} has no guest IP cached; falling back to serial interactive shell", sandbox_id_);
  // Held until the session ends, so serial commands wait. Their markers and input would otherwise
  // mix with what the user types.
  auto guard = co_await console_lock_->write();
  // Discards old console output so the session starts clean. It stops at the first empty or failed
  // read, and the limit of 50 reads keeps a guest that prints constantly from holding it here.
  for (int i = 0; i < 50; ++i) {
    auto r = co_await read_serial_buffer_once();
    if (!r || r->empty()) break;
  }
  (void)co_await write_serial_bytes("\n\n");
  // Leaves the guest's shell time to answer the newlines before more input follows.
  co_await sleep_for(std::chrono::milliseconds(300));
  // The directory is tested first, so a missing one leaves the shell where it is without an error
  // message.
  if (working_dir) {
    (void)co_await write_serial_bytes(fmt::format("[ -d {0} ] && cd {0}\n", shell_quote(*working_dir)));
  }
  std::fputs(fmt::format("\n── attached to {} (serial fallback, press Ctrl-] to detach) ──\n\n", sandbox_id_).c_str(),
             stderr);
  termios saved{};
  bool switched = false;
  // A terminal with both line editing and echo off counts as raw already and is left alone. If its
  // settings cannot be read, the branch is entered too, and the second attempt below reports the
  // error.
  if (::tcgetattr(STDIN_FILENO, &saved) != 0 || (saved.c_lflag & (ICANON | ECHO)) != 0) {
    termios raw{};
    if (::tcgetattr(STDIN_FILENO, &raw) != 0) {
      co_return std::unexpected(failed(fmt::format("Failed to enable raw mode: {}", std::strerror(errno))));
    }
    ::cfmakeraw(&raw);
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
      co_return std::unexpected(failed(fmt::format("Failed to enable raw mode: {}", std::strerror(errno))));
    }
    switched = true;
  }
  spdlog::info("Apple Virtualization: interactive shell session started for {}", sandbox_id_);
  // One loop serves both directions: each pass prints what the guest sent, then looks for keys.
  while (true) {
    auto got = co_await read_serial_buffer_once();
    if (!got) break;
    if (!got->empty()) {
      (void)!::write(STDOUT_FILENO, got->data(), got->size());
    }
    pollfd p{STDIN_FILENO, POLLIN, 0};
    // The zero timeout makes this a check and not a wait, so guest output keeps flowing while the
    // user is idle. A closed stdin also shows up here, and the read then returns 0 and ends the
    // session.
    if (::poll(&p, 1, 0) > 0) {
      char buf[256];
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) break;
      std::string chunk(buf, static_cast<std::size_t>(n));
      // Ctrl-] arrives as byte 0x1d. The whole chunk that contains it is dropped, so none of it
      // reaches the guest.
      if (chunk.find('\x1d') != std::string::npos) break;
      // Raw mode switches off the terminal's own translation of Enter from carriage return to
      // newline, so it is done here.
      for (auto& c : chunk) {
        if (c == '\r') c = '\n';
      }
      (void)co_await write_serial_bytes(std::move(chunk));
    } else if (got->empty()) {
      // Reached only when neither side had data; it keeps an idle session from spinning, at the
      // cost of up to about 10 ms of delay.
      co_await sleep_for(std::chrono::milliseconds(10));
    }
  }
  spdlog::info("Apple Virtualization: interactive shell session ended for {}", sandbox_id_);
  // Only a terminal that was switched here is put back.
  if (switched) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  (void)!::write(STDOUT_FILENO, "\r\n", 2);
  co_return Result<void>{};
}

// Each share is tried on its own. A failed mount is logged and the loop goes on, so the method
// returns success even if some shares are missing; callers cannot learn about them from the
// result.
Task<void> AppleVirtHandle::mount_virtiofs_shares() {
  for (const auto& m : mounts_) {
    const std::string tag = virtiofs_mount_tag(m.sandbox_path);
    spdlog::info("apple_virt: mounting {} -> {} (tag={})", m.host_path, m.sandbox_path, tag);
    auto r = co_await execute_via_serial_with_timeout(mount_command(m), timings_.mount_timeout);
    if (!r) spdlog::warn("apple_virt: mount {} failed: {}", m.sandbox_path, r.error().message());
    else if (r->exit_code != 0) {
      spdlog::warn("apple_virt: mount {} exit={} output={}", m.sandbox_path, r->exit_code,
                   utils::trim_unicode_space(r->output));
    }
  }
  co_return Result<void>{};
}

// Same policy as the serial variant: failures are logged, not returned. With mounts present,
// ssh_master_ must already be set, because it is used without a check.
Task<void> AppleVirtHandle::mount_virtiofs_shares_over_ssh(apple_virt_ssh::SshTarget target) {
  if (mounts_.empty()) co_return Result<void>{};
  const auto start = std::chrono::steady_clock::now();
  for (const auto& m : mounts_) {
    const std::string tag = virtiofs_mount_tag(m.sandbox_path);
    auto r = co_await ssh_master_->exec(target, mount_command(m));
    if (!r) spdlog::warn("apple_virt: {} mount {} ssh-exec failed: {}", sandbox_id_, m.sandbox_path, r.error().message());
    else if (r->exit_code != 0) {
      spdlog::warn("apple_virt: {} mount {} exit={} stderr={}", sandbox_id_, m.sandbox_path, r->exit_code,
                   utils::trim_unicode_space(r->stderr));
    } else {
      spdlog::info("apple_virt: {} mounted {} (virtiofs tag={})", sandbox_id_, m.sandbox_path, tag);
    }
  }
  spdlog::info("apple_virt: mount phase done for {} in {}ms", sandbox_id_,
               std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  co_return Result<void>{};
}

// ---- creation ---------------------------------------------------------------------------------

Task<std::unique_ptr<VmHandle>> AppleVirtBackend::create_sandbox(const CreateParams& p) const {
  auto creation = [](std::string t) { return std::unexpected(AppError::sandbox_creation_failed(std::move(t))); };
  const std::string id = p.id;
  // The id names a folder: refused before any path is made from it.
  if (!persistence::is_valid_sandbox_id(id)) co_return std::unexpected(AppError::sandbox_not_found(id));
  // Resolved before anything is created on disk, so an unknown image leaves nothing to undo.
  CO_TRY_ASSIGN(resolved, co_await resolve_image(p.image));

  auto data = utils::get_tovu_data_dir();
  if (!data) co_return creation(fmt::format("Cannot get data dir: {}", data.error().message()));
  const fs::path dir = *data / "sandboxes" / id;
  std::error_code ec;
  // The existence test has to come before create_directories; afterwards the folder would look
  // like an existing one and undo would keep it.
  MadeByCreate made{dir, !fs::exists(dir, ec), {}};
  fs::create_directories(dir, ec);
  if (ec) co_return creation(fmt::format("Failed to create sandbox data dir: {}", ec.message()));
  auto undo = [&] { made.undo(); };

  const std::string mac = deterministic_apple_virt_guest_mac(id);
  auto network = configured_virtual_network(kAppleVirtNetworkVars);
  if (!network) {
    undo();
    co_return std::unexpected(network.error());
  }
  const auto major = macos_major_version();
  // Three conditions together: a configured network, a known macOS version, and at least 26. A
  // host on 15, or one whose version cannot be read, uses the built-in NAT even with a network
  // configured.
  const bool vmnet = *network && major && *major >= 26;
  // Behind the built-in NAT the opened ports get loopback forwards at start.
  if (vmnet && !p.port_mappings.empty()) {
    std::vector<std::string> list;
    for (const auto& m : p.port_mappings) list.push_back(fmt::format("\"{}:{}\"", m.host, m.container));
    spdlog::warn(
        "apple_virt: {0} ignoring --open-port [{1}] — apple_virt has no host port mapping. Reach the service directly "
        "at the guest's NAT IP (`tovvm get {0}` for the IP, service must bind 0.0.0.0/eth0), or use `tovvm "
        "port-forward {0} <port>` for a localhost SSH tunnel.",
        id, fmt::join(list, ", "));
  }
  if (*network) {
    if (vmnet) spdlog::info("apple_virt: virtual network '{}' requested; using Tahoe vmnet attachment", (*network)->name);
    else {
      spdlog::warn("apple_virt: virtual network '{}' requested, but vmnet attachments require macOS 26+; using legacy NAT "
                   "networking",
                   (*network)->name);
    }
  }

  // macOS images leave the function here; what follows is for Linux guests only. create_macos
  // records its files in `made` but does not remove them itself, so the cleanup happens here.
  if (const auto* macos = std::get_if<MacOsImage>(&resolved)) {
    auto handle = co_await create_macos(p, *macos, made, mac, *network, vmnet);
    if (!handle) undo();
    co_return handle;
  }
  const fs::path image_dir = std::get<fs::path>(resolved);

  LinuxVmInputs in;
  in.kernel = image_dir / "vmlinuz";
  if (!is_regular(in.kernel)) {
    undo();
    co_return creation(fmt::format("Kernel not found at {}", in.kernel.string()));
  }
  const fs::path image_root = image_dir / "rootfs.img";
  if (!is_regular(image_root)) {
    undo();
    co_return creation(fmt::format("Root filesystem not found at {}", image_root.string()));
  }
  // The kernel and root filesystem are required, but the initrd is optional and stays unset when
  // the image has none.
  if (is_regular(image_dir / "initrd.img")) in.initrd = image_dir / "initrd.img";
  in.root_disk = dir / "rootfs.img";
  // An existing disk is reused and not recorded in `made`, so the guest's changes survive both a
  // repeated create and a failed one.
  if (is_regular(in.root_disk)) {
    spdlog::info("Apple Virtualization: reusing persistent rootfs at {} (guest state preserved)", in.root_disk.string());
  } else {
    if (auto c = cow_clone_or_copy(image_root, in.root_disk); !c) {
      undo();
      co_return std::unexpected(c.error());
    }
    made.files.push_back(in.root_disk);
    spdlog::info("Apple Virtualization: created per-sandbox rootfs clone at {}", in.root_disk.string());
  }
  in.cpus = p.cpus.value_or(2);
  in.memory = p.memory.value_or(2147483648ull);
  for (const auto& m : p.mounts) {
    // The tag comes from the sandbox path, as in mount_command, which is how the guest finds this
    // share.
    in.shares.push_back({virtiofs_mount_tag(m.sandbox_path), m.host_path, m.read_only});
    // The checks below only concern guest writes, so read-only shares skip them.
    if (m.read_only) continue;
    const std::string host = expand_tilde(m.host_path);
    const char* home = std::getenv("HOME");
    bool tcc = host.starts_with("/Volumes/");
    if (home && *home) {
      for (std::string_view sub : {"/Documents", "/Desktop", "/Downloads", "/Library/Mobile Documents"}) {
        // A plain prefix comparison: with HOME set to /Users/x, the path /Users/x/Desktop/a
        // matches. A match only leads to a warning and does not stop the create.
        if (host.starts_with(std::string(home) + std::string(sub))) tcc = true;
      }
    }
    if (tcc) {
      spdlog::warn("apple_virt: mount host path '{}' is under a macOS TCC-protected location; grant Full Disk Access to "
                   "your terminal (System Settings → Privacy & Security → Full Disk Access) or guest writes will "
                   "silently fail to persist.",
                   host);
    }
    // A path that does not exist is not probed, since the failed open would be reported as a
    // permission problem.
    if (fs::exists(host, ec)) {
      const fs::path probe = fs::path(host) / ".tovvm-mount-probe";
      // Creating a real file tests the access itself, which permission bits alone would not show.
      // The file is removed straight after.
      FILE* f = std::fopen(probe.c_str(), "w");
      if (!f) {
        spdlog::warn("apple_virt: mount host path '{}' is not writable by this user ({}); guest writes will fail. Check "
                     "ownership/permissions.",
                     host, std::strerror(errno));
      } else {
        std::fclose(f);
        fs::remove(probe, ec);
      }
    }
  }
  in.efi_vars = dir / "efi_vars.fd";
  in.guest_mac = mac;
  in.network = *network;

  AppleVirtHandleInit init;
  init.sandbox_id = id;
  init.mounts = p.mounts;
  init.guest_mac = mac;
  init.user_ssh_public_key = ssh_bootstrap::find_user_ssh_public_key();
  init.nat_forward = !vmnet;
  // Only the guest side of each mapping is handed to the handle.
  for (const auto& m : p.port_mappings) init.open_ports.push_back(m.container);
  if (test_timings()) init.timings = *test_timings();
  auto handle = AppleVirtHandle::spawn(std::move(init), [in](CommandReceiver rx) mutable { vm_thread_main(std::move(in), std::move(rx)); });
  // Last point at which this create can fail. After a successful spawn the files belong to the
  // sandbox and undo is no longer called.
  if (!handle) {
    undo();
    co_return creation(fmt::format("Failed to spawn VM thread: {}", handle.error().text()));
  }
  spdlog::info("Apple Virtualization: created sandbox {} (cpus={}, memory={}MB, image={})", id, p.cpus.value_or(2),
               p.memory.value_or(2147483648ull) / 1048576, p.image);
  co_return std::unique_ptr<VmHandle>(std::move(*handle));
}

}  // namespace kel_ctrl::driver::apple_virt
