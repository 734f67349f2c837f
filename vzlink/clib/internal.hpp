// Library-internal pieces of vzlink shared by the entry files.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#define VZL_EXPORT extern "C" __attribute__((visibility("default")))

namespace vzl {

// The library's failure value: a domain, a code and a text, printed like the platform's error
// objects so callers see one format whatever the engine.
struct Error : std::runtime_error {
  std::string domain;
  long code;
  std::vector<std::pair<std::string, std::string>> info;
  Error(std::string d, long c, std::string text,
        std::vector<std::pair<std::string, std::string>> i = {})
      : std::runtime_error(std::move(text)), domain(std::move(d)), code(c), info(std::move(i)) {}
  std::string localized() const { return what(); }
  // Error Domain=<d> Code=<n> "<text>" UserInfo={k=v, ...}
  std::string full() const;
};

inline constexpr const char* kLibDomain = "vzlink";
inline constexpr const char* kVzDomain = "VZErrorDomain";
inline constexpr const char* kPosixDomain = "NSPOSIXErrorDomain";
Error posix_error(int err, const std::string& path);

void set_last_error(std::string message);
int32_t write_c_string(const std::string& text, char* buffer, int64_t capacity);

// Text in: invalid UTF-8 becomes U+FFFD; paths are made absolute against the current folder.
std::string utf8_clean(const char* s);
std::string abs_path(const char* s);

// Options that QEMU parses as key=value lists take a comma only doubled.
std::string qemu_opt_escape(const std::string& s);

class RefCounted {
 public:
  void retain() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
 protected:
  virtual ~RefCounted() = default;
 private:
  std::atomic<int> refs_{1};
};

struct StorageDevice {
  bool usb = false;
  std::string path;
  bool read_only = false;
};
struct NetworkDevice {
  std::string mac;
  std::string bridge;  // a tap on this host bridge (the vmnet stand-in); empty: user networking
};
struct SharedDir {
  std::string tag, path;
  bool read_only = false;
};
struct ConsolePort {
  std::string base;  // FIFOs are base.in (to the guest) and base.out (from the guest)
};
struct Graphics {
  uint32_t width, height, ppi;
};

// The Mac platform of a configuration: the model's firmware boots with the aux file as its store.
struct MacPlatform {
  std::string machine, firmware_code, aux_path;
  std::array<uint8_t, 16> uuid{};
};

// What finalize hands a VM: the engine's arguments, minus what belongs to one run.
struct EnginePlan {
  std::vector<std::string> args;
  bool graphics = false;
  bool nat = false;
  // Host bridges whose taps the engine gets as fds 4, 5, ... in order.
  std::vector<std::string> tap_bridges;
};

class ConfigBuilder : public RefCounted {
 public:
  ConfigBuilder(uint32_t cpus, uint64_t memory);

  void set_kernel(std::string path);
  void set_initrd(std::string path);
  void set_cmdline(std::string cmdline);
  void set_efi_boot(const std::string& store);  // throws Error
  void add_disk(std::string path, bool ro, bool usb);  // throws Error
  void add_nat_network(const std::optional<std::string>& mac);  // throws Error
  void add_vmnet_network(const std::string& name, const std::string& mode, const std::string& gateway,
                         const std::string& netmask, const std::string& mac);  // throws Error
  void add_shared_directory(std::string tag, std::string path, bool ro);
  void add_serial_console();
  void add_entropy_device() { ++entropy_; }
  void add_memory_balloon() { ++balloons_; }
  void add_mac_graphics(uint32_t w, uint32_t h, uint32_t ppi) { graphics_.push_back({w, h, ppi}); }
  bool is_efi_boot() const { return efi_store_.has_value(); }
  void set_mac_platform(MacPlatform p) { mac_platform_ = std::move(p); }
  // The disk an installation writes: the first virtio disk that is not read-only.
  std::optional<std::string> first_writable_disk() const;

  // Assembles and validates the engine plan; throws Error with the validation text.
  EnginePlan finalize() const;

  int console_read_fd() const { return console_read_fd_; }
  int console_write_fd() const { return console_write_fd_; }

 private:
  ~ConfigBuilder() override;

  uint32_t cpus_;
  uint64_t memory_;
  struct LinuxBoot {
    std::string kernel;
    std::optional<std::string> initrd, cmdline;
  };
  std::optional<LinuxBoot> linux_boot_;
  std::optional<std::string> efi_store_;
  std::optional<MacPlatform> mac_platform_;
  std::vector<StorageDevice> storage_;
  std::vector<NetworkDevice> networks_;
  std::vector<SharedDir> shares_;
  std::vector<ConsolePort> consoles_;
  int entropy_ = 0, balloons_ = 0;
  std::vector<Graphics> graphics_;
  std::string fifo_dir_;
  std::vector<int> console_fds_;
  int console_read_fd_ = -1, console_write_fd_ = -1;
};

// Host facts the validation and the engine choice read.
uint32_t host_cpu_count();
uint64_t host_memory_bytes();

// Mac platform, restore images and installation.

// Our hardware model: the architecture, machine and firmware a guest of that model boots on.
struct HardwareModel {
  std::string arch, machine, firmware;
};
std::optional<HardwareModel> parse_hardware_model(std::span<const uint8_t> bytes);
std::vector<uint8_t> encode_hardware_model(const HardwareModel& m);
// This host's architecture, the machine known for it and the firmware installed.
bool hardware_model_supported(const HardwareModel& m);
struct FirmwareFiles {
  std::string code, vars;
};
std::optional<FirmwareFiles> firmware_files(const HardwareModel& m);

// Runs fn on the VM's own thread with its state there and its builder, and waits; fn's code is
// the result and a non-empty message becomes the caller's last error.
int32_t on_vm_thread(void* vm, const std::function<int32_t(int32_t state, ConfigBuilder&, std::string& msg)>& fn);

// Process-wide vmnet networks (a bridge each); throws Error with the registry's texts.
struct VmnetNetwork {
  std::string bridge;
};
bool vmnet_available();
VmnetNetwork vmnet_network(const std::string& name, const std::string& mode, const std::string& gateway,
                           const std::string& netmask);

}  // namespace vzl

namespace vzl {
// The VM's VNC socket (in its private folder), or "" when it has no graphics device.
std::string vm_vnc_socket(void* vm);
}  // namespace vzl
