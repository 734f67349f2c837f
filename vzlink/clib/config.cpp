// The configuration builder and its translation into QEMU arguments.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "internal.hpp"
#include "vzlink.h"

namespace vzl {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;
// The constructor raises smaller requests to this floor without an error, so a caller asking for
// 64 MiB gets 128 MiB.
constexpr uint64_t kMinMemory = 128 * kMiB;
constexpr size_t kMaxTagBytes = 36;
// Template only: set_efi_boot() copies it into a new store, and QEMU is never pointed at it, so
// guests don't share variables.
constexpr const char* kOvmfVars = "/usr/share/OVMF/OVMF_VARS_4M.fd";
// Attached read-only next to the store; code and variables must come from the same 4M firmware
// layout.
constexpr const char* kOvmfCode = "/usr/share/OVMF/OVMF_CODE_4M.fd";
constexpr const char* kQboot = "/usr/share/qemu/qboot.rom";

// Accepts exactly six colon-separated hex pairs, so indexes 2, 5, 8, 11 and 14 must hold colons.
// The result is lower-cased: "AA:BB:CC:00:11:22" becomes "aa:bb:cc:00:11:22", while the same
// address with dashes gives nullopt.
std::optional<std::string> parse_mac(const std::string& s) {
  if (s.size() != 17) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < 17; ++i) {
    char c = s[i];
    if (i % 3 == 2) {
      if (c != ':') return std::nullopt;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string random_local_mac() {
  std::random_device rd;
  unsigned char b[6];
  for (auto& x : b) x = static_cast<unsigned char>(rd());
  // For example, a first byte of 0x01 becomes 0x02, and 0xff becomes 0xfe.
  b[0] = (b[0] & 0xFE) | 0x02;  // unicast, locally administered
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  return buf;
}

Error invalid_config(const std::string& why) {
  return Error(kVzDomain, 2, "Invalid virtual machine configuration. " + why);
}

// QEMU takes a PCI address given as a string to be hexadecimal, so slot 10 must be written "0xa",
// not "10".
std::string hex_addr(int slot) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%x", slot);
  return buf;
}

// A folder whose file system keeps user xattrs can hold the guest's owners and modes as
// attributes; elsewhere they go to hidden files beside the shared ones.
bool keeps_user_xattrs(const std::string& dir) {
  char v;
  // Size 0 asks only for the attribute's length, so v is never written. The attribute need not
  // exist: a missing one fails with ENODATA, which still shows that the file system supports user
  // attributes.
  if (getxattr(dir.c_str(), "user.vzlink.probe", &v, 0) >= 0) return true;
  return errno != ENOTSUP && errno != EOPNOTSUPP;
}

}  // namespace

// If the count can't be read this falls back to 1, and finalize() then accepts only single-CPU
// guests.
uint32_t host_cpu_count() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<uint32_t>(n) : 1;
}

uint64_t host_memory_bytes() {
  struct sysinfo si {};
  // An unknown host size becomes the largest value, so the memory check in finalize() lets every
  // request through instead of refusing them all.
  if (sysinfo(&si) != 0) return UINT64_MAX;
  // sysinfo counts in units of mem_unit bytes; widening before the multiplication keeps the
  // product from overflowing where totalram is 32 bits wide.
  return static_cast<uint64_t>(si.totalram) * si.mem_unit;
}

// Only the lower bounds are enforced here, by clamping: 0 CPUs becomes 1. The upper bounds and the
// 1 MiB granularity are checked in finalize(), which throws instead of adjusting.
ConfigBuilder::ConfigBuilder(uint32_t cpus, uint64_t memory)
    : cpus_(cpus < 1 ? 1 : cpus), memory_(memory < kMinMemory ? kMinMemory : memory) {}

// The builder owns the console descriptors, the FIFOs and their directory, so consoles stop
// working once it is gone. The FIFOs are unlinked first because rmdir removes only an empty
// directory.
ConfigBuilder::~ConfigBuilder() {
  for (int fd : console_fds_) close(fd);
  for (auto& c : consoles_) {
    unlink((c.base + ".in").c_str());
    unlink((c.base + ".out").c_str());
  }
  if (!fifo_dir_.empty()) rmdir(fifo_dir_.c_str());
}

// Starts a fresh Linux boot record, so the kernel must be set before the initrd and the command
// line. Those two setters do nothing without a kernel, and setting the kernel again drops both
// values.
void ConfigBuilder::set_kernel(std::string path) { linux_boot_ = LinuxBoot{std::move(path), {}, {}}; }
void ConfigBuilder::set_initrd(std::string path) {
  if (linux_boot_) linux_boot_->initrd = std::move(path);
}
void ConfigBuilder::set_cmdline(std::string cmdline) {
  if (linux_boot_) linux_boot_->cmdline = std::move(cmdline);
}

// An existing store is kept as it is, so variables the guest has saved survive. efi_store_ is
// assigned last, so a failed copy leaves the builder's earlier boot choice unchanged.
void ConfigBuilder::set_efi_boot(const std::string& store) {
  struct stat st {};
  if (stat(store.c_str(), &st) != 0) {
    // A fresh store is an empty variable set of the firmware, made only if nothing is there.
    int src = open(kOvmfVars, O_RDONLY | O_CLOEXEC);
    if (src < 0) throw posix_error(errno, kOvmfVars);
    // O_EXCL makes this fail if something appeared at the path after the stat, or if a dangling
    // symlink sits there, so an existing file is never overwritten.
    int dst = open(store.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (dst < 0) {
      // Save errno before close(src), which may change it.
      int e = errno;
      close(src);
      throw posix_error(e, store);
    }
    char buf[65536];
    ssize_t n;
    bool ok = true;
    while ((n = read(src, buf, sizeof buf)) > 0)
      if (write(dst, buf, static_cast<size_t>(n)) != n) ok = false;
    int e = errno;
    if (n < 0) ok = false;
    close(src);
    // Some file systems report a failed write only at close, so its result counts towards success
    // too.
    if (close(dst) != 0) ok = false;
    if (!ok) {
      // A partial copy must not stay behind: the next call would find the file, skip the copy and
      // boot from a truncated store.
      unlink(store.c_str());
      throw posix_error(e ? e : EIO, store);
    }
  }
  efi_store_ = store;
}

void ConfigBuilder::add_disk(std::string path, bool ro, bool usb) {
  // Opened only to prove that the image exists and allows the access asked for, so the caller
  // hears of a problem now and not when the engine starts. Only the path is kept; QEMU opens the
  // file again itself.
  int fd = open(path.c_str(), (ro ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    throw Error(kPosixDomain, e, "The disk image \"" + path + "\" could not be opened: " + std::strerror(e));
  }
  close(fd);
  storage_.push_back({usb, std::move(path), ro});
}

void ConfigBuilder::add_nat_network(const std::optional<std::string>& mac) {
  std::string m;
  if (mac) {
    auto parsed = parse_mac(*mac);
    if (!parsed) throw Error(kLibDomain, AVF_ERR_NETWORK, "invalid MAC address: " + *mac);
    m = *parsed;
  } else {
    m = random_local_mac();
  }
  // The bridge member is left empty, and that is how finalize() tells a NAT card from a bridged
  // one.
  networks_.push_back({m});
}

void ConfigBuilder::add_vmnet_network(const std::string& name, const std::string& mode, const std::string& gateway,
                                      const std::string& netmask, const std::string& mac) {
  // The stand-in for "macOS 26": this process may make bridges and taps in its namespace.
  if (!vmnet_available())
    throw Error(kLibDomain, AVF_ERR_NOT_IMPLEMENTED, "vmnet network attachments require macOS 26+");
  // The address is checked before vmnet_network() is called, so a malformed one fails without
  // touching any network. Unlike the NAT variant, no random address is made up here: the caller
  // must supply one.
  auto parsed = parse_mac(mac);
  if (!parsed) throw Error(kLibDomain, AVF_ERR_NETWORK, "invalid MAC address: " + mac);
  VmnetNetwork net = vmnet_network(name, mode, gateway, netmask);
  networks_.push_back({*parsed, net.bridge});
}

// Nothing is checked here. Empty, overlong or repeated tags and paths that aren't directories are
// reported by finalize().
void ConfigBuilder::add_shared_directory(std::string tag, std::string path, bool ro) {
  shares_.push_back({std::move(tag), std::move(path), ro});
}

void ConfigBuilder::add_serial_console() {
  // The first console creates one private directory, and later consoles reuse it with their own
  // numbered FIFO pair, con0, con1 and so on.
  if (fifo_dir_.empty()) {
    std::string tmpl = "/tmp/vzlink-console-XXXXXX";
    // A relative TMPDIR is ignored, since the FIFO paths must still hold for a process with
    // another working directory.
    if (const char* t = getenv("TMPDIR"); t && *t == '/') tmpl = std::string(t) + "/vzlink-console-XXXXXX";
    // mkdtemp writes the chosen name into its argument, so it needs a writable, NUL-terminated
    // copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return;  // the port stays absent; validation reports it
    fifo_dir_ = buf.data();
  }
  std::string base = fifo_dir_ + "/con" + std::to_string(consoles_.size());
  if (mkfifo((base + ".in").c_str(), 0600) != 0 || mkfifo((base + ".out").c_str(), 0600) != 0) return;
  // Read-write opens never wait for the other side and keep the FIFOs alive across engine runs.
  int in = open((base + ".in").c_str(), O_RDWR | O_CLOEXEC);
  int out = open((base + ".out").c_str(), O_RDWR | O_CLOEXEC);
  if (in < 0 || out < 0) {
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    return;
  }
  consoles_.push_back({base});
  console_fds_.push_back(in);
  console_fds_.push_back(out);
  // Directions are named from the guest's side: QEMU reads ".in", so the host writes there, and it
  // writes ".out", which the host reads. These two fields follow the console added last. They only
  // borrow the descriptors; console_fds_ is the list the destructor closes.
  console_write_fd_ = in;
  console_read_fd_ = out;
}

// Checks the whole configuration, then builds the argument list, throwing at the first problem
// found. It changes nothing in the builder, so it can run for validation and again for a start.
// Host facts such as CPU count and shared folders are read afresh on each call.
EnginePlan ConfigBuilder::finalize() const {
  using nlohmann::json;
  EnginePlan plan;
  auto& a = plan.args;
  // Devices are passed as JSON, so paths, tags and identifiers need no escaping for QEMU's
  // comma-separated option syntax.
  auto dev = [&](json j) {
    a.push_back("-device");
    a.push_back(j.dump());
  };

  // The final else of the boot selection below dereferences linux_boot_ unchecked and relies on
  // this test.
  if (!mac_platform_ && !efi_store_ && !linux_boot_) throw invalid_config("A boot loader must be set.");
  if (cpus_ > host_cpu_count())
    throw invalid_config("The number of CPUs (" + std::to_string(cpus_) + ") exceeds the host's (" +
                         std::to_string(host_cpu_count()) + ").");
  // The size is handed to QEMU in whole MiB, so a remainder would be lost in the division: 512 MiB
  // plus one byte would silently become 512.
  if (memory_ % kMiB != 0) throw invalid_config("The memory size must be a multiple of 1 MiB.");
  if (memory_ > host_memory_bytes())
    throw invalid_config("The memory size (" + std::to_string(memory_) + " bytes) exceeds the host's (" +
                         std::to_string(host_memory_bytes()) + " bytes).");
  std::set<std::string> tags;
  for (auto& s : shares_) {
    if (s.tag.empty()) throw invalid_config("A shared directory tag is empty.");
    // The limit counts bytes, not characters, so a tag with accented letters reaches it sooner.
    if (s.tag.size() > kMaxTagBytes)
      throw invalid_config("The shared directory tag \"" + s.tag + "\" is longer than " +
                           std::to_string(kMaxTagBytes) + " bytes.");
    // The guest picks a share by its mount tag, so two shares with the same tag could not be told
    // apart.
    if (!tags.insert(s.tag).second)
      throw invalid_config("The shared directory tag \"" + s.tag + "\" is used more than once.");
    struct stat st {};
    // stat follows symlinks, so a link to a directory is accepted.
    if (stat(s.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      throw invalid_config("The shared directory \"" + s.path + "\" is not a directory.");
  }
  for (size_t i = 0; i < consoles_.size(); ++i)
    if (consoles_[i].base.empty()) throw invalid_config("A serial console could not be set up.");

  std::string machine = "q35";
  if (mac_platform_) {
    // The Mac platform wins over EFI and a kernel: its firmware boots, the aux file is its store.
    const auto& m = *mac_platform_;
    machine = m.machine;
    a.insert(a.end(), {"-blockdev", json{{"driver", "file"}, {"filename", m.firmware_code}, {"node-name", "efi-code"},
                                         {"read-only", true}}.dump(),
                       "-blockdev", json{{"driver", "file"}, {"filename", m.aux_path}, {"node-name", "efi-vars"},
                                         {"read-only", false}}.dump()});
    // pflash0 and pflash1 refer to the node names above: firmware code first and read-only, the
    // variable store second and writable.
    machine += ",pflash0=efi-code,pflash1=efi-vars";
    // 32 hex digits, 4 dashes and the terminating NUL make 37.
    char uuid[37];
    const auto& u = m.uuid;
    std::snprintf(uuid, sizeof uuid, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
                  u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
    a.insert(a.end(), {"-uuid", uuid});
  } else if (efi_store_) {
    a.insert(a.end(), {"-blockdev", json{{"driver", "file"}, {"filename", kOvmfCode}, {"node-name", "efi-code"},
                                         {"read-only", true}}.dump(),
                       "-blockdev", json{{"driver", "file"}, {"filename", *efi_store_}, {"node-name", "efi-vars"},
                                         {"read-only", false}}.dump()});
    machine += ",pflash0=efi-code,pflash1=efi-vars";
  } else {
    a.insert(a.end(), {"-bios", kQboot, "-kernel", linux_boot_->kernel});
    if (linux_boot_->initrd) a.insert(a.end(), {"-initrd", *linux_boot_->initrd});
    if (linux_boot_->cmdline) a.insert(a.end(), {"-append", *linux_boot_->cmdline});
  }
  a.insert(a.end(), {"-machine", machine, "-smp", std::to_string(cpus_), "-m", std::to_string(memory_ / kMiB)});

  // Devices take root-bus slots in this order, so guests enumerate them as configured.
  int slot = 2;
  bool have_xhci = false;
  // Creates the USB controller on first need, so guests without USB devices don't get one. It must
  // run before any device naming xhci.0, because QEMU creates devices in argument order and the
  // bus has to exist. If the first disk is USB, the controller takes 0x2 and the next root-bus
  // device 0x3.
  auto xhci = [&] {
    if (have_xhci) return;
    have_xhci = true;
    dev({{"driver", "qemu-xhci"}, {"id", "xhci"}, {"bus", "pcie.0"}, {"addr", hex_addr(slot++)}});
  };
  for (size_t i = 0; i < storage_.size(); ++i) {
    auto& s = storage_[i];
    std::string node = "disk" + std::to_string(i);
    // The file driver alone: images are raw, never probed for a format.
    a.insert(a.end(), {"-blockdev", json{{"driver", "file"}, {"filename", s.path}, {"node-name", node},
                                         {"read-only", s.read_only}, {"locking", "on"}}.dump()});
    if (s.usb) {
      xhci();
      dev({{"driver", "usb-storage"}, {"drive", node}, {"bus", "xhci.0"}, {"removable", false}});
    } else {
      dev({{"driver", "virtio-blk-pci"}, {"drive", node}, {"bus", "pcie.0"}, {"addr", hex_addr(slot++)}});
    }
  }
  for (size_t i = 0; i < networks_.size(); ++i) {
    std::string id = "net" + std::to_string(i);
    if (!networks_[i].bridge.empty()) {
      // Tap descriptors are numbered from 4 in the order of tap_bridges: the first bridged card
      // uses 4, the second 5, and NAT cards in between use none. Whoever starts the engine must
      // pass the tap for tap_bridges[k] as descriptor 4 + k.
      const std::string fd = std::to_string(4 + plan.tap_bridges.size());
      plan.tap_bridges.push_back(networks_[i].bridge);
      a.insert(a.end(), {"-netdev", "tap,id=" + id + ",fd=" + fd});
    } else {
      // restrict: the guest reaches neither the host nor anything beyond; forwards still work.
      a.insert(a.end(), {"-netdev", json{{"type", "user"}, {"id", id}, {"restrict", true}}.dump()});
    }
    dev({{"driver", "virtio-net-pci"}, {"netdev", id}, {"mac", networks_[i].mac}, {"romfile", ""},
         {"bus", "pcie.0"}, {"addr", hex_addr(slot++)}});
  }
  // Forwards go through net0, the first card, when it is the NAT one.
  plan.nat = !networks_.empty() && networks_[0].bridge.empty();
  for (size_t i = 0; i < shares_.size(); ++i) {
    auto& s = shares_[i];
    std::string id = "fs" + std::to_string(i);
    // Guest owners and modes live in attributes, never on the host files themselves.
    std::string model = keeps_user_xattrs(s.path) ? "mapped-xattr" : "mapped-file";
    // This option uses the comma-separated form, so the path must be escaped or a comma in a
    // folder name would start a new option.
    a.insert(a.end(), {"-fsdev", "local,id=" + id + ",path=" + qemu_opt_escape(s.path) + ",security_model=" + model +
                                     (s.read_only ? ",readonly=on" : "")});
    dev({{"driver", "virtio-9p-pci"}, {"fsdev", id}, {"mount_tag", s.tag}, {"bus", "pcie.0"}, {"addr", hex_addr(slot++)}});
  }
  if (!consoles_.empty()) {
    // One controller serves all the consoles, so together they take a single root-bus slot. It
    // comes before them because they attach to its bus, vser.0.
    dev({{"driver", "virtio-serial-pci"}, {"id", "vser"}, {"bus", "pcie.0"}, {"addr", hex_addr(slot++)}});
    for (size_t i = 0; i < consoles_.size(); ++i) {
      std::string id = "con" + std::to_string(i);
      // The pipe backend adds ".in" and ".out" to this path itself, which is why only the base
      // name is stored and passed.
      a.insert(a.end(), {"-chardev", "pipe,id=" + id + ",path=" + qemu_opt_escape(consoles_[i].base)});
      dev({{"driver", "virtconsole"}, {"chardev", id}, {"bus", "vser.0"}});
    }
  }
  for (int i = 0; i < entropy_; ++i) dev({{"driver", "virtio-rng-pci"}, {"bus", "pcie.0"}, {"addr", hex_addr(slot++)}});
  for (int i = 0; i < balloons_; ++i)
    dev({{"driver", "virtio-balloon-pci"}, {"bus", "pcie.0"}, {"addr", hex_addr(slot++)}});
  for (size_t i = 0; i < graphics_.size(); ++i) {
    auto& g = graphics_[i];
    // Only the first display is VGA compatible, so firmware and early boot output have one place
    // to go; the others are plain virtio GPUs.
    dev({{"driver", i == 0 ? "virtio-vga" : "virtio-gpu-pci"}, {"xres", g.width}, {"yres", g.height},
         {"bus", "pcie.0"}, {"addr", hex_addr(slot++)}});
    xhci();
    dev({{"driver", "usb-kbd"}, {"bus", "xhci.0"}});
    // A tablet reports absolute positions, so the guest pointer can follow the host's without
    // being captured.
    dev({{"driver", "usb-tablet"}, {"bus", "xhci.0"}});
  }
  plan.graphics = !graphics_.empty();
  return plan;
}

}  // namespace vzl

using vzl::ConfigBuilder;
// The cast is unchecked: the handle must come from avf_config_create() and not yet have been
// destroyed.
static ConfigBuilder* B(void* h) { return static_cast<ConfigBuilder*>(h); }

// Exceptions must not cross the C interface, so any failure to construct becomes a null handle,
// which the caller has to test for.
VZL_EXPORT void* avf_config_create(uint32_t cpu_count, uint64_t memory_bytes) {
  try {
    return new ConfigBuilder(cpu_count, memory_bytes);
  } catch (...) {
    return nullptr;
  }
}

VZL_EXPORT void avf_config_destroy(void* config) { B(config)->release(); }

// Errors are swallowed because there is no result to carry them. If no boot method ends up set,
// avf_config_validate() reports it.
VZL_EXPORT void avf_config_set_kernel(void* config, const char* path) {
  try { B(config)->set_kernel(vzl::abs_path(path)); } catch (...) {}
}
VZL_EXPORT void avf_config_set_initrd(void* config, const char* path) {
  try { B(config)->set_initrd(vzl::abs_path(path)); } catch (...) {}
}
VZL_EXPORT void avf_config_set_cmdline(void* config, const char* cmdline) {
  try { B(config)->set_cmdline(vzl::utf8_clean(cmdline)); } catch (...) {}
}

VZL_EXPORT int32_t avf_config_set_efi_boot(void* config, const char* path) {
  try {
    B(config)->set_efi_boot(vzl::abs_path(path));
    return 0;
  } catch (const vzl::Error& e) {
    vzl::set_last_error("EFI boot setup failed: " + e.full());
  } catch (const std::exception& e) {
    vzl::set_last_error(std::string("EFI boot setup failed: ") + e.what());
  }
  return AVF_ERR_CONFIG;
}

// Shared by both disk entry points; the usb flag picks the guest device and the prefix of the
// error text.
static int32_t add_storage(void* config, const char* path, bool ro, bool usb) {
  try {
    B(config)->add_disk(vzl::abs_path(path), ro, usb);
    return 0;
  } catch (const std::exception& e) {
    vzl::set_last_error(std::string(usb ? "usb mass storage attach failed: " : "disk attach failed: ") + e.what());
  }
  return AVF_ERR_DISK;
}

VZL_EXPORT int32_t avf_config_add_disk(void* config, const char* path, bool read_only) {
  return add_storage(config, path, read_only, false);
}
VZL_EXPORT int32_t avf_config_add_usb_mass_storage(void* config, const char* path, bool read_only) {
  return add_storage(config, path, read_only, true);
}

// Without a value a random address is generated; a value that is present must parse, and a
// malformed one is an error, not a reason to fall back to a random address.
static int32_t add_nat(void* config, const std::optional<std::string>& mac) {
  try {
    B(config)->add_nat_network(mac);
    return 0;
  } catch (const std::exception& e) {
    vzl::set_last_error(std::string("nat network attach failed: ") + e.what());
  }
  return AVF_ERR_NETWORK;
}
VZL_EXPORT int32_t avf_config_add_nat_network(void* config) { return add_nat(config, std::nullopt); }
VZL_EXPORT int32_t avf_config_add_vmnet_network_with_mac(void* config, const char* network_name, const char* mode,
                                                         const char* gateway, const char* netmask, const char* mac) {
  try {
    B(config)->add_vmnet_network(vzl::utf8_clean(network_name), vzl::utf8_clean(mode), vzl::utf8_clean(gateway),
                                 vzl::utf8_clean(netmask), vzl::utf8_clean(mac));
    return 0;
  } catch (const std::exception& e) {
    vzl::set_last_error(std::string("vmnet network attach failed: ") + e.what());
  }
  return AVF_ERR_NETWORK;
}
VZL_EXPORT int32_t avf_config_add_nat_network_with_mac(void* config, const char* mac) {
  return add_nat(config, vzl::utf8_clean(mac));
}

// The result is 0 even for an unusable tag or folder; those come to light in
// avf_config_validate().
VZL_EXPORT int32_t avf_config_add_shared_dir(void* config, const char* tag, const char* host_path, bool read_only) {
  try { B(config)->add_shared_directory(vzl::utf8_clean(tag), vzl::abs_path(host_path), read_only); } catch (...) {}
  return 0;
}
VZL_EXPORT int32_t avf_config_add_serial_console(void* config) {
  try { B(config)->add_serial_console(); } catch (...) {}
  return 0;
}
VZL_EXPORT int32_t avf_config_add_entropy_device(void* config) {
  B(config)->add_entropy_device();
  return 0;
}
VZL_EXPORT int32_t avf_config_add_memory_balloon(void* config) {
  B(config)->add_memory_balloon();
  return 0;
}
VZL_EXPORT int32_t avf_config_add_mac_graphics(void* config, uint32_t w, uint32_t h, uint32_t ppi) {
  try { B(config)->add_mac_graphics(w, h, ppi); } catch (...) {}
  return 0;
}

// Runs the full finalize() and discards the plan, so validation applies the very rules that govern
// building the arguments. A pass holds only for the host's state at that moment.
VZL_EXPORT int32_t avf_config_validate(void* config) {
  try {
    B(config)->finalize();
    return 0;
  } catch (const std::exception& e) {
    vzl::set_last_error(std::string("config validation failed: ") + e.what());
  }
  return AVF_ERR_CONFIG;
}
