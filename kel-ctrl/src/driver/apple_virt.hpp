#pragma once
// The Apple VM back end: a handle per sandbox whose VM lives on a thread of its own (every call
// into the VM object happens there), the start sequence that brings a Linux guest up over its
// serial console and SSH, and the back end that creates such handles.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "driver/apple_virt/guest_network.hpp"
#include "driver/apple_virt/image_store.hpp"
#include "driver/apple_virt_ssh.hpp"
#include "driver/driver.hpp"
#include "runtime/async_rwlock.hpp"

namespace vzlink::config {
class VmConfig;
}

namespace kel_ctrl::driver::apple_virt {

class CommandQueue;
class CommandReceiver;

// The waits of the start sequence and the console, with their documented defaults; tests shorten them.
struct AppleVirtTimings {
  std::chrono::milliseconds start_retry_pause{2000};
  std::chrono::milliseconds macos_lookup_pause{500};
  std::chrono::milliseconds console_wake{15000};
  std::chrono::milliseconds console_poll{100};
  std::chrono::milliseconds serial_poll{50};
  std::chrono::milliseconds prime_first_wait{10000};
  std::chrono::milliseconds prime_wake_wait{3000};
  std::chrono::milliseconds prime_login_wait{5000};
  std::chrono::milliseconds prime_setup_wait{2000};
  std::chrono::seconds provision_timeout{60};
  std::chrono::milliseconds provision_pause{500};
  std::chrono::seconds ssh_wait{60};
  std::chrono::seconds smoke_timeout{3};
  std::chrono::seconds discovery_deadline{45};
  std::chrono::seconds discovery_give_up{8};
  std::chrono::milliseconds discovery_idle_pause{250};
  std::chrono::milliseconds discovery_miss_pause{500};
  std::chrono::seconds probe_timeout{6};
  std::chrono::milliseconds probe_pause{500};
  std::chrono::seconds exec_timeout{30};
  std::chrono::seconds mount_timeout{8};
  std::chrono::seconds shutdown_wait{5};
};

// A virtiofs share as the VM sees it: tag, host path, read-only.
struct SharedDir {
  std::string tag;
  std::filesystem::path host_path;
  bool read_only = false;
};

// Inputs of the Linux configuration.
struct LinuxVmInputs {
  std::filesystem::path kernel;
  std::optional<std::filesystem::path> initrd;
  std::filesystem::path root_disk;
  std::filesystem::path efi_vars;
  std::uint32_t cpus = 2;
  std::uint64_t memory = 2ull << 30;
  std::string guest_mac;
  std::optional<VirtualNetworkConfig> network;
  std::vector<SharedDir> shares;
};

Result<vzlink::config::VmConfig> build_vm_config(const LinuxVmInputs& in);

// Inputs of the macOS configuration: the sandbox's disk and auxiliary storage, its bootstrap disc.
struct MacOsVmInputs {
  MacOsImageMeta meta;
  std::filesystem::path disk;
  std::filesystem::path aux;
  std::filesystem::path bootstrap_iso;
  std::uint32_t cpus = 2;
  std::uint64_t memory = 2ull << 30;
  std::string guest_mac;
  std::optional<VirtualNetworkConfig> network;
};

// A fresh machine identifier every time: none is stored.
Result<vzlink::config::VmConfig> build_vm_config_macos(const MacOsVmInputs& in);

std::string virtiofs_mount_tag(std::string_view guest_path);
bool is_vz_storage_attachment_transient(std::string_view message);
// The first `n` characters of a text (for log lines that show a prefix of console output).
std::string serial_first_chars(std::string_view text, std::size_t n);
// Whether console text shows a login or shell prompt (what priming waits for).
bool shows_console_prompt(const std::string& text);
// Whether a listing of `__TOVVM_NET__=<device>` lines names devices and all of them are `lo`.
bool only_loopback_devices(std::string_view listing);

// The body of a VM thread: serves the commands until Shutdown or until the channel closes.
using VmThreadBody = std::function<void(CommandReceiver)>;
void vm_thread_main(LinuxVmInputs inputs, CommandReceiver rx);
void vm_thread_main_macos(MacOsVmInputs inputs, CommandReceiver rx);

struct AppleVirtHandleInit {
  std::string sandbox_id;
  std::vector<models::MountConfig> mounts;
  std::string guest_mac;
  std::optional<std::string> user_ssh_public_key;
  bool is_macos = false;
  // The built-in NAT: the guest is reached through loopback forwards of its ports (22 and these).
  bool nat_forward = true;
  std::vector<std::uint16_t> open_ports;
  AppleVirtTimings timings{};
};

class AppleVirtHandle final : public VmHandle {
 public:
  // Spawns the VM thread `avf-vm-<id>` running `body`. Failure: the spawn's error text.
  static Result<std::unique_ptr<AppleVirtHandle>> spawn(AppleVirtHandleInit init, VmThreadBody body);
  ~AppleVirtHandle() override;

  Task<void> start() override;
  Task<void> stop() override;
  Task<void> destroy() override;
  Task<models::ExecuteCommandResponse> execute(std::string command) override;
  Task<void> run_interactive_shell(std::optional<std::string> working_dir) override;
  boost::asio::awaitable<VmMetrics> get_metrics() override;
  std::optional<std::uint16_t> ssh_port() const override;
  std::optional<VmAddresses> vm_addresses() const override;
  std::vector<models::PortMapping> port_mappings() const override;
  // Built-in NAT: the loopback port that forwards to `guest_port`, made now when there is none
  // yet. None on the vmnet road, where the guest's own address serves.
  Task<std::optional<std::uint16_t>> host_port_for_guest(std::uint16_t guest_port);
  Task<void> export_rootfs_tar(AsyncWriter& out, RootfsExportOpts opts) override;

  // Asks the guest to power down and waits until its VM has stopped or `deadline` passed; the
  // thread stays. False when the guest was not running or did not stop in time.
  boost::asio::awaitable<bool> power_down(std::chrono::steady_clock::time_point deadline);

  std::optional<std::string> macos_guest_user() const;
  const std::string& sandbox_id() const { return sandbox_id_; }
  const std::string& guest_mac() const { return guest_mac_; }
  const std::optional<std::string>& guest_ip() const { return guest_ip_; }
  bool running() const { return running_; }

  // Console primitives (one exchange with the VM thread each).
  Task<void> write_serial_bytes(std::string bytes);
  Task<std::string> read_serial_buffer_once();
  Task<std::string> read_serial_until_contains(std::vector<std::string> texts, std::chrono::milliseconds timeout);
  Task<void> prime_serial_console();
  // Primes the console and runs one command framed by markers, holding the console lock.
  Task<models::ExecuteCommandResponse> execute_via_serial_with_timeout(std::string command, std::chrono::seconds timeout);
  // Raw command round trips, for the start sequence and the shell relay.
  Task<std::int32_t> vm_state();

  Task<void> mount_virtiofs_shares();
  Task<void> mount_virtiofs_shares_over_ssh(apple_virt_ssh::SshTarget target);

 private:
  explicit AppleVirtHandle(AppleVirtHandleInit init);
  template <class T, class Make>
  Task<T> send_cmd(Make make);
  boost::asio::awaitable<void> shutdown_thread();
  Task<models::ExecuteCommandResponse> serial_exchange(std::string command, std::chrono::seconds timeout);

  boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d);
  apple_virt_ssh::SshTarget ssh_target() const;
  Task<void> start_linux(std::chrono::steady_clock::time_point entry,
                         std::map<boost::asio::ip::address_v4, std::uint64_t> baseline);
  boost::asio::awaitable<std::optional<std::string>> discover_guest_ip_via_host(
      std::map<boost::asio::ip::address_v4, std::uint64_t> baseline);
  boost::asio::awaitable<std::optional<std::string>> probe_guest_ip();
  boost::asio::awaitable<void> seed_host_key();
  boost::asio::awaitable<void> publish_owner();
  // A macOS guest without a known address: its current lease, if it has one by now.
  boost::asio::awaitable<void> adopt_macos_lease();
  bool loopback_endpoint(std::string_view address) const;

  std::shared_ptr<CommandQueue> cmd_tx_;
  std::string sandbox_id_;
  std::vector<models::MountConfig> mounts_;
  std::string guest_mac_;
  std::optional<std::string> user_ssh_public_key_;
  std::shared_ptr<std::shared_mutex> macos_guest_user_lock_ = std::make_shared<std::shared_mutex>();
  std::shared_ptr<std::optional<std::string>> macos_guest_user_ = std::make_shared<std::optional<std::string>>();
  std::optional<std::thread> vm_thread_;
  std::atomic<bool> running_{false};  // read by execute beside a stop
  bool is_macos_ = false;
  bool nat_forward_ = true;
  std::optional<std::string> guest_ip_;
  // The address the guest reports for itself (its own network's, not the endpoint's).
  std::optional<std::string> reported_guest_ip_;
  std::uint16_t endpoint_port_ = 22;
  std::vector<std::uint16_t> open_ports_;
  // Guest port -> loopback port of its forward (built-in NAT only); read by other threads.
  mutable std::mutex forwards_mu_;
  std::map<std::uint16_t, std::uint16_t> forwards_;
  AppleVirtTimings timings_;
  // Console text read past the end of the last exchange, for the next reader.
  std::string console_carry_;
  // Serial exchanges and the relay consume each other's output: one at a time.
  std::unique_ptr<runtime::AsyncRwLock> console_lock_;
  // Every SSH command of this guest runs over this one connection.
  std::unique_ptr<apple_virt_ssh::SshMaster> ssh_master_;
};

class AppleVirtBackend final : public VmBackend {
 public:
  Task<std::unique_ptr<VmHandle>> create_sandbox(const CreateParams& params) const override;
  bool supports_sandbox_type(models::SandboxType t) const override { return t == models::SandboxType::Shell; }
  BackendType backend_type() const override { return BackendType::AppleVirt; }
  // The back end's own settings; nothing fills them.
  std::map<std::string, std::string> config;
  // Tests shorten the waits of the handles it makes.
  static void set_timings_for_tests(std::optional<AppleVirtTimings> t);
};

}  // namespace kel_ctrl::driver::apple_virt
