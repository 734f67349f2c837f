// The VM thread, the Linux configuration, and the handle's own lifecycle.
#include "driver/apple_virt.hpp"

#include <pthread.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config.hpp"
#include "driver/apple_virt/efi_boot_disk.hpp"
#include "driver/apple_virt_thread.hpp"
#include "runtime/blocking.hpp"
#include "driver/apple_virt/owner_record.hpp"
#include "graphics.hpp"
#include "macos.hpp"
#include "utils/base64.hpp"
#include "vm.hpp"

namespace kel_ctrl::driver::apple_virt {

namespace asio = boost::asio;
using vzlink::config::VmConfig;
using vzlink::vm::VirtualMachine;

namespace {

// Inherits the call operator of each lambda it is built from, so std::visit picks the handler by
// command type. Neither visitor below has a catch-all, so a new command type fails to compile
// until both handle it.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;


// A thread that is joined whoever drops the last reference, also a pool that discards the
// task at exit.
std::shared_ptr<std::thread> joined_on_release(std::thread t) {
  // Destroying a std::thread that is still joinable ends the process, so the deleter joins first.
  // The check is needed because the pool task normally has joined the thread already.
  return std::shared_ptr<std::thread>(new std::thread(std::move(t)), [](std::thread* p) {
    if (p->joinable()) p->join();
    delete p;
  });
}

}  // namespace

// Joins of VM threads wait up to the guest's stop; they never block an I/O thread.
asio::thread_pool& vm_join_pool() {
  // Four joins run at once; a fifth VM that is stopping waits for a free thread, so its shutdown
  // can take longer than its own guest needs.
  static asio::thread_pool pool(4);
  return pool;
}

namespace {

AppError creation(std::string text) { return AppError::sandbox_creation_failed(std::move(text)); }

// Polls every 50 ms and gives up silently at the limit, so the caller cannot tell a stopped guest
// from a slow one. States 0 and 3 count as ended, the same pair power_down accepts.
void wait_stopped(VirtualMachine& vm, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto st = vm.state();
    if (st == 0 || st == 3) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

bool is_vz_storage_attachment_transient(std::string_view message) {
  // Matching ignores case by lowering the message, so the search texts below must stay in lower
  // case: "VZErrorDomain Code=2" is found as "vzerrordomain code=2".
  std::string lower(message);
  // The cast to unsigned char matters for non-ASCII text: std::tolower is undefined for negative
  // values other than EOF.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("storage device attachment is invalid") != std::string::npos ||
         lower.find("vzerrordomain code=2") != std::string::npos;
}

// Turns a guest path into a flat tag: "/mnt/my_data" becomes "_mnt_my_data" and then
// "mnt_my_data".
std::string virtiofs_mount_tag(std::string_view guest_path) {
  std::string tag(guest_path);
  for (auto& c : tag) {
    if (c == '/') c = '_';
  }
  // Strips all the leading underscores. A path made only of slashes, such as "/", has no other
  // character, so the whole string is erased and the tag is empty.
  tag.erase(0, tag.find_first_not_of('_') == std::string::npos ? tag.size() : tag.find_first_not_of('_'));
  return tag;
}

namespace {

// Unwraps one builder step. The steps consume the config they are called on, so after a failure
// there is nothing left to go on with and the caller must return the error at once. `what` is put
// directly before the error text and therefore brings its own ": ".
Result<VmConfig> step(VmConfig::Step s, std::string_view what) {
  if (!s) return std::unexpected(creation(fmt::format("{}{}", what, s.error().to_string())));
  return std::move(*s);
}

// One card with the guest MAC: the named vmnet network on hosts that have vmnet, else the built-in NAT.
Result<VmConfig> add_network(VmConfig c, const std::string& mac, const std::optional<VirtualNetworkConfig>& network) {
  const auto major = macos_major_version();
  // The named network needs both a request for it and a known major version of 26 or later. On
  // version 15, or when the version cannot be read, the request is passed over without an error
  // and the guest gets NAT with the same MAC.
  if (network && major && *major >= 26) {
    const auto& n = *network;
    // Any mode other than Isolated is passed on as "nat".
    return step(std::move(c).add_vmnet_network_with_mac(n.name, n.mode == VirtualNetworkMode::Isolated ? "isolated" : "nat",
                                                        n.address, n.netmask, mac),
                fmt::format("Failed to add vmnet network '{}': ", n.name));
  }
  return step(std::move(c).add_nat_network_with_mac(mac), "Failed to add NAT network: ");
}

}  // namespace

// Threads a single config through `r`: each step moves it out and puts the result back, which is
// why `r` has to be checked before the next dereference. The first failure abandons the whole
// config.
Result<VmConfig> build_vm_config(const LinuxVmInputs& in) {
  // The boot disk is made from the kernel and initrd before any config exists. Its error already
  // is an AppError and is returned as it stands, without the creation wrapper the builder steps
  // get.
  auto esp = build_efi_boot_disk(in.kernel, in.initrd, in.efi_vars);
  if (!esp) return std::unexpected(esp.error());
  VmConfig c = VmConfig::create(in.cpus, in.memory);
  auto r = step(std::move(c).efi_boot(in.efi_vars), "Failed to configure EFI boot: ");
  if (!r) return r;
  r = step(std::move(*r).add_disk(*esp, false), "Failed to add EFI boot disk: ");
  if (!r) return r;
  r = step(std::move(*r).add_disk(in.root_disk, false), "Failed to add root disk: ");
  if (!r) return r;
  r = add_network(std::move(*r), in.guest_mac, in.network);
  if (!r) return r;
  r = step(std::move(*r).add_serial_console(), "Failed to add serial console: ");
  if (!r) return r;
  r = step(std::move(*r).add_entropy_device(), "Failed to add entropy device: ");
  if (!r) return r;
  r = step(std::move(*r).add_memory_balloon(), "Failed to add memory balloon: ");
  if (!r) return r;
  // The failure text carries the tag, since with several shares the step's own error need not tell
  // which one was refused.
  for (const auto& s : in.shares) {
    r = step(std::move(*r).add_shared_directory(s.tag, s.host_path, s.read_only),
             fmt::format("Failed to add shared dir '{}': ", s.tag));
    if (!r) return r;
  }
  return r;
}

// Builds the macOS counterpart of build_vm_config. It adds no serial console, which is why
// serve_commands refuses console commands for these guests.
Result<VmConfig> build_vm_config_macos(const MacOsVmInputs& in) {
  // The hardware model comes from the image's metadata, so undecodable text is reported as an
  // internal error, while the later steps report a failed sandbox creation.
  auto model = utils::base64_decode(in.meta.hardware_model_b64);
  if (!model) {
    return std::unexpected(
        AppError::internal_error(fmt::format("invalid base64 in macOS image meta hardware_model_b64: {}", model.error())));
  }
  // A new identifier is minted on each call, so two VMs built from the same image metadata do not
  // share one.
  auto id = vzlink::macos::new_machine_identifier();
  if (!id) return std::unexpected(creation(fmt::format("mint machine identifier: {}", id.error().to_string())));
  // Points into `model`, which must stay alive and unchanged until use_macos_platform has
  // returned.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(model->data());
  auto r = step(VmConfig::create(in.cpus, in.memory).use_macos_platform({bytes, model->size()}, *id, in.aux),
                "use_macos_platform: ");
  if (!r) return r;
  r = step(std::move(*r).add_disk(in.disk, false), "Failed to add macOS disk: ");
  if (!r) return r;
  std::error_code ec;
  // The error_code overload does not throw: a path that cannot be examined counts as missing.
  // Either way the VM is still built, only without the USB device.
  if (std::filesystem::exists(in.bootstrap_iso, ec)) {
    r = step(std::move(*r).add_usb_mass_storage(in.bootstrap_iso, true), "Failed to attach bootstrap iso: ");
    if (!r) return r;
  } else {
    spdlog::warn("apple_virt: bootstrap iso missing at {} — Finish-macOS-setup paste path unavailable",
                 in.bootstrap_iso.string());
  }
  r = add_network(std::move(*r), in.guest_mac, in.network);
  if (!r) return r;
  r = step(std::move(*r).add_entropy_device(), "Failed to add entropy device: ");
  if (!r) return r;
  r = step(std::move(*r).add_memory_balloon(), "Failed to add memory balloon: ");
  if (!r) return r;
  return step(std::move(*r).add_mac_graphics(2560, 1600, 220), "Failed to add macOS graphics device: ");
}

// Stands in for serve_commands when there is no VM. The thread keeps answering, so callers get the
// real cause instead of waiting on a reply that nobody sends. Stop and CloseDisplay succeed
// because there is nothing to stop or close, and State answers -1. It ends on Shutdown or when the
// channel closes.
void drain_with_error(CommandReceiver& rx, const std::string& message) {
  while (auto c = rx.receive()) {
    bool done = false;
    std::visit(Overloaded{
                   [&](cmd::Start& m) { m.reply.send(std::unexpected(message)); },
                   [&](cmd::Stop& m) { m.reply.send({}); },
                   [&](cmd::WriteConsole& m) { m.reply.send(std::unexpected(message)); },
                   [&](cmd::ReadConsole& m) { m.reply.send(std::unexpected(message)); },
                   [&](cmd::State& m) { m.reply.send(-1); },
                   [&](cmd::OpenDisplay& m) { m.reply.send(std::unexpected(message)); },
                   [&](cmd::CloseDisplay& m) { m.reply.send({}); },
                   [&](cmd::DisplayIsOpen& m) { m.reply.send(false); },
                   [&](cmd::NatHostPort& m) { m.reply.send(std::unexpected(message)); },
                   [&](cmd::Shutdown&) { done = true; },
               },
               *c);
    if (done) return;
  }
}

namespace {

// Serves the commands on the VM thread until Shutdown or until the channel closes. A macOS
// guest has a display and no serial console.
void serve_commands(VirtualMachine& vm, CommandReceiver& rx, bool macos) {
  // Replies carry plain text, so engine errors are turned into strings here, before they leave the
  // VM thread.
  auto text = [](const vzlink::error::AvfError& e) { return e.to_string(); };
  const std::string no_console = "serial console is not available on macOS guests";
  while (auto c = rx.receive()) {
    bool done = false;
    std::visit(Overloaded{
                   [&](cmd::Start& m) {
                     auto r = vm.start();
                     m.reply.send(r ? VoidReply{} : VoidReply(std::unexpected(text(r.error()))));
                   },
                   [&](cmd::Stop& m) {
                     auto r = vm.stop();
                     m.reply.send(r ? VoidReply{} : VoidReply(std::unexpected(text(r.error()))));
                   },
                   [&](cmd::WriteConsole& m) {
                     if (macos) return m.reply.send(std::unexpected(no_console));
                     auto r = vm.write_console(m.bytes);
                     m.reply.send(r ? CountReply(*r) : CountReply(std::unexpected(text(r.error()))));
                   },
                   [&](cmd::ReadConsole& m) {
                     if (macos) return m.reply.send(std::unexpected(no_console));
                     // The buffer is sized for the largest read and then cut to the count
                     // returned: with a max of 4096 and 120 bytes read, the reply holds exactly
                     // 120 bytes.
                     std::vector<std::uint8_t> buf(m.max, 0);
                     auto r = vm.read_console(buf);
                     if (!r) return m.reply.send(std::unexpected(text(r.error())));
                     buf.resize(*r);
                     m.reply.send(std::move(buf));
                   },
                   [&](cmd::State& m) { m.reply.send(vm.state()); },
                   [&](cmd::OpenDisplay& m) {
                     // The kind of guest is checked before the graphics layer is touched; a Linux
                     // guest gets an error for opening a window but a plain success for closing
                     // one.
                     if (!macos) {
                       return m.reply.send(
                           std::unexpected(std::string("display window is only supported for macOS guests")));
                     }
                     auto r = vzlink::graphics::open_display_window(vm, m.title, m.width, m.height);
                     m.reply.send(r ? VoidReply{} : VoidReply(std::unexpected(text(r.error()))));
                   },
                   [&](cmd::CloseDisplay& m) {
                     if (macos) vzlink::graphics::close_display_window();
                     m.reply.send({});
                   },
                   [&](cmd::DisplayIsOpen& m) { m.reply.send(macos && vzlink::graphics::display_window_is_open()); },
                   [&](cmd::NatHostPort& m) {
                     auto r = vm.nat_host_port(m.guest_port);
                     m.reply.send(r ? PortReply(*r) : PortReply(std::unexpected(text(r.error()))));
                   },
                   [&](cmd::Shutdown&) {
                     // The window is closed while the VM still exists. The result of the stop is
                     // then ignored, since the thread must end even when the guest refuses or is
                     // already down.
                     if (macos) vzlink::graphics::close_display_window();
                     (void)vm.stop();
                     // Blocks this thread for up to 5 s, and whoever joins it waits as long.
                     // Commands queued behind Shutdown are not served by this loop.
                     wait_stopped(vm, std::chrono::seconds(5));
                     done = true;
                   },
               },
               *c);
    if (done) break;
  }
  // Releasing the VM ends its engine child and reaps it, whether or not the guest stopped.
}

}  // namespace

namespace {

// `kind` is "" or "macOS ": the failure texts of the two thread bodies.
void run_vm_thread(Result<VmConfig> config, CommandReceiver& rx, std::string_view kind, bool macos) {
  // A failed config or creation does not end the thread: it goes on to answer commands with the
  // cause, so the error reaches whoever sends Start.
  if (!config) {
    drain_with_error(rx, fmt::format("{}VM config failed: {}", kind, config.error().message()));
    return;
  }
  auto vm = VirtualMachine::create(std::move(*config));
  if (!vm) {
    drain_with_error(rx, fmt::format("{}VM creation failed: {}", kind, vm.error().to_string()));
    return;
  }
  // The VM lives in this frame, so it is created, used and released on one thread, and it is gone
  // by the time a join returns.
  serve_commands(*vm, rx, macos);
}

}  // namespace

// The config is built here, on the VM thread, so the making of the boot disk does not hold up the
// caller of spawn.
void vm_thread_main(LinuxVmInputs inputs, CommandReceiver rx) { run_vm_thread(build_vm_config(inputs), rx, "", false); }

void vm_thread_main_macos(MacOsVmInputs inputs, CommandReceiver rx) {
  run_vm_thread(build_vm_config_macos(inputs), rx, "macOS ", true);
}

// ---- the handle -------------------------------------------------------------------------------

AppleVirtHandle::AppleVirtHandle(AppleVirtHandleInit init)
    : cmd_tx_(std::make_shared<CommandQueue>()),
      sandbox_id_(std::move(init.sandbox_id)),
      mounts_(std::move(init.mounts)),
      guest_mac_(std::move(init.guest_mac)),
      user_ssh_public_key_(std::move(init.user_ssh_public_key)),
      is_macos_(init.is_macos),
      nat_forward_(init.nat_forward),
      open_ports_(std::move(init.open_ports)),
      timings_(init.timings),
      console_lock_(std::make_unique<runtime::AsyncRwLock>()),
      ssh_master_(std::make_unique<apple_virt_ssh::SshMaster>(sandbox_id_)) {}

// Returns as soon as the thread runs, not when a VM exists. A bad config therefore does not fail
// spawn; it shows in the replies to later commands.
Result<std::unique_ptr<AppleVirtHandle>> AppleVirtHandle::spawn(AppleVirtHandleInit init, VmThreadBody body) {
  std::unique_ptr<AppleVirtHandle> h(new AppleVirtHandle(std::move(init)));
  // Linux allows thread names of 15 characters plus the terminator and rejects longer ones.
  // "avf-vm-" takes 7, which leaves the first 8 characters of the sandbox id.
  const std::string name = fmt::format("avf-vm-{}", h->sandbox_id_).substr(0, 15);
  try {
    CommandReceiver rx(h->cmd_tx_);
    h->vm_thread_.emplace([body = std::move(body), rx = std::move(rx), name]() mutable {
      ::pthread_setname_np(::pthread_self(), name.c_str());
      body(std::move(rx));
    });
  } catch (const std::system_error& e) {
    // Thrown when the system cannot start a thread. `vm_thread_` is then still empty, so the
    // handle's destructor has nothing to join.
    return std::unexpected(AppError::internal_error(e.what()));
  }
  return h;
}

AppleVirtHandle::~AppleVirtHandle() {
  // Shutdown goes in before the channel closes: a thread that saw the close first would leave
  // without asking the guest to power down.
  if (vm_thread_) cmd_tx_->send(cmd::Shutdown{});
  cmd_tx_->close_senders();
  // Removed now, not after the join: a later start of the sandbox may publish a new one.
  remove_owner_json_best_effort(sandbox_id_);
  // Empty after stop or destroy, which have already joined the thread, and after a spawn that
  // failed.
  if (!vm_thread_) return;
  // The join waits for the guest's stop (up to 5 s): the pool does it, not the releasing
  // thread, which may be an I/O thread. The engine child is reaped when the VM is released.
  auto t = joined_on_release(std::move(*vm_thread_));
  // Moving the thread out leaves the optional engaged with an empty thread; the reset is what
  // marks the handle as having none.
  vm_thread_.reset();
  asio::post(vm_join_pool(), [t] {
    if (t->joinable()) t->join();
  });
}

// Asks the VM thread to end and waits for it without blocking the calling thread. It may be called
// again: a second call finds no thread and returns at once.
asio::awaitable<void> AppleVirtHandle::shutdown_thread() {
  cmd_tx_->send(cmd::Shutdown{});
  if (!vm_thread_) co_return;
  auto t = joined_on_release(std::move(*vm_thread_));
  // The thread leaves the member before the first suspension, so a destructor or a second stop
  // that runs during the wait cannot join it twice.
  vm_thread_.reset();
  // Named first: g++ 12 copies a temporary coroutine argument bitwise (a capture's count short).
  auto join = [t] {
    if (t->joinable()) t->join();
  };
  co_await runtime::blocking(vm_join_pool(), std::move(join));
}

asio::awaitable<void> AppleVirtHandle::sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // as_tuple hands the timer's error back as a value, so a cancelled wait ends the sleep early
  // instead of throwing.
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Reports success whatever the guest answers: the reply to Stop is dropped, and shutdown_thread
// stops it again and ends the thread. `running_` turns false only after the join, when the VM has
// been released.
Task<void> AppleVirtHandle::stop() {
  remove_owner_json_best_effort(sandbox_id_);
  ssh_master_->close();
  (void)co_await send_cmd<VoidReply>([](Reply<VoidReply> r) { return cmd::Stop{std::move(r)}; });
  co_await shutdown_thread();
  running_ = false;
  spdlog::info("Apple Virtualization: VM {} stopped", sandbox_id_);
  co_return Result<void>{};
}

// Asks the guest to stop but keeps the VM thread and the channel alive, unlike stop. False means
// the request failed or the deadline passed.
asio::awaitable<bool> AppleVirtHandle::power_down(std::chrono::steady_clock::time_point deadline) {
  auto asked = co_await send_cmd<VoidReply>([](Reply<VoidReply> r) { return cmd::Stop{std::move(r)}; });
  // The outer check covers a command that got no reply, the inner one a stop that the engine
  // refused.
  if (!asked || !*asked) co_return false;
  while (std::chrono::steady_clock::now() < deadline) {
    auto st = co_await vm_state();
    // A state query that fails counts as down, since nothing is left to answer it.
    if (!st || *st == 0 || *st == 3) co_return true;
    co_await sleep_for(std::chrono::milliseconds(50));
  }
  co_return false;
}

Task<void> AppleVirtHandle::destroy() {
  remove_owner_json_best_effort(sandbox_id_);
  ssh_master_->close();
  // No separate Stop is sent as in stop(): the Shutdown command already stops the guest and waits
  // for it.
  co_await shutdown_thread();
  running_ = false;
  spdlog::info("Apple Virtualization: VM {} destroyed", sandbox_id_);
  co_return Result<void>{};
}

asio::awaitable<VmMetrics> AppleVirtHandle::get_metrics() {
  // Only `running` is filled in, from the handle's own flag and without asking the VM thread; the
  // other metrics keep their defaults.
  VmMetrics m;
  m.running = running_;
  co_return m;
}

std::optional<std::uint16_t> AppleVirtHandle::ssh_port() const { return endpoint_port_; }

std::optional<VmAddresses> AppleVirtHandle::vm_addresses() const {
  // Behind the built-in NAT the host is the gateway of the guest's own network, and the guest is
  // dialled at its forwards on loopback: its own address routes to nothing of this host's.
  const auto& own = nat_forward_ ? reported_guest_ip_ : guest_ip_;
  // Both must be known; until the guest has reported its address behind NAT, the result is empty.
  if (!guest_ip_ || !own) return std::nullopt;
  boost::system::error_code ec;
  // The error_code overload turns malformed address text into an empty result instead of an
  // exception.
  auto addr = asio::ip::make_address(*own, ec);
  if (ec) return std::nullopt;
  auto gw = host_gateway_for_guest_ip(addr);
  if (!gw) return std::nullopt;
  return VmAddresses{gw->to_string(), nat_forward_ ? *guest_ip_ : addr.to_string()};
}

std::vector<models::PortMapping> AppleVirtHandle::port_mappings() const {
  std::lock_guard lk(forwards_mu_);
  std::vector<models::PortMapping> out;
  // The map is keyed by guest port, but PortMapping takes the host port first: an entry 22 ->
  // 50022 becomes {50022, 22}.
  for (const auto& [guest, host] : forwards_) out.push_back(models::PortMapping{host, guest});
  return out;
}

// An empty result means that forwards do not apply or the VM is not running; an error means that
// the VM was asked and gave no port. A port once obtained is kept in `forwards_`, which
// port_mappings also lists.
Task<std::optional<std::uint16_t>> AppleVirtHandle::host_port_for_guest(std::uint16_t guest_port) {
  if (!nat_forward_) co_return std::optional<std::uint16_t>{};
  {
    // The lock ends with this block, before the co_await: a std::mutex must not be held over a
    // suspension, as the coroutine may resume on another thread. Two callers may thus both ask for
    // the same port, and the later answer is the one kept.
    std::lock_guard lk(forwards_mu_);
    if (auto it = forwards_.find(guest_port); it != forwards_.end()) co_return std::optional(it->second);
  }
  if (!running_) co_return std::optional<std::uint16_t>{};
  auto port = co_await send_cmd<PortReply>(
      [guest_port](Reply<PortReply> rep) { return cmd::NatHostPort{guest_port, std::move(rep)}; });
  // This error is about the command itself; the next check reads the engine's own reply.
  if (!port) co_return std::unexpected(port.error());
  if (!*port) {
    co_return std::unexpected(AppError::internal_error(
        fmt::format("no loopback forward to port {} of {}: {}", guest_port, sandbox_id_, port->error())));
  }
  std::lock_guard lk(forwards_mu_);
  forwards_[guest_port] = **port;
  co_return std::optional(**port);
}

std::optional<std::string> AppleVirtHandle::macos_guest_user() const {
  std::shared_lock lk(*macos_guest_user_lock_);
  // Returns a copy made under the shared lock, so the caller's value is unaffected by a later
  // change.
  return *macos_guest_user_;
}

// A value of -1 comes from drain_with_error and means that the VM was never created. An error
// means that the command got no answer.
Task<std::int32_t> AppleVirtHandle::vm_state() {
  co_return co_await send_cmd<std::int32_t>([](Reply<std::int32_t> r) { return cmd::State{std::move(r)}; });
}

// ---- serial console ---------------------------------------------------------------------------

namespace {
AppError serial_error(std::string_view what, const std::string& text) {
  return AppError::command_execution_failed(fmt::format("Serial {} failed: {}", what, text));
}
}  // namespace

Task<void> AppleVirtHandle::write_serial_bytes(std::string bytes) {
  std::vector<std::uint8_t> v(bytes.begin(), bytes.end());
  // The lambda moves `v` into the command, so it can be called only once.
  auto r = co_await send_cmd<CountReply>(
      [&](Reply<CountReply> rep) { return cmd::WriteConsole{std::move(v), std::move(rep)}; });
  // A lost command and a refusal by the engine get the same wording. On a macOS guest the second
  // check is the one that fails, with the no-console text.
  if (!r) co_return std::unexpected(serial_error("write", r.error().message()));
  if (!*r) co_return std::unexpected(serial_error("write", r->error()));
  co_return Result<void>{};
}

Task<std::string> AppleVirtHandle::read_serial_buffer_once() {
  // One command, one read of at most 4096 bytes; longer output takes repeated calls.
  auto r = co_await send_cmd<BytesReply>([](Reply<BytesReply> rep) { return cmd::ReadConsole{4096, std::move(rep)}; });
  if (!r) co_return std::unexpected(serial_error("read", r.error().message()));
  if (!*r) co_return std::unexpected(serial_error("read", r->error()));
  co_return std::string((*r)->begin(), (*r)->end());
}

}  // namespace kel_ctrl::driver::apple_virt
