// Library-internal pieces of vzlink shared by the entry files.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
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
  void add_vmnet_network(const std::string& name, const std::string& mac);  // throws Error
  void add_shared_directory(std::string tag, std::string path, bool ro);
  void add_serial_console();
  void add_entropy_device() { ++entropy_; }
  void add_memory_balloon() { ++balloons_; }
  void add_mac_graphics(uint32_t w, uint32_t h, uint32_t ppi) { graphics_.push_back({w, h, ppi}); }
  bool is_efi_boot() const { return efi_store_.has_value(); }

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

}  // namespace vzl

namespace vzl {
// The VM's VNC socket (in its private folder), or "" when it has no graphics device.
std::string vm_vnc_socket(void* vm);
}  // namespace vzl
