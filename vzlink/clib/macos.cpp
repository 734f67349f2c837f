// The Mac platform on Linux: a firmware-booted platform with an identity. Our byte formats:
//   hardware model      "VZLHWMDL" 0x01, then three fields (architecture, machine, firmware),
//                       each one length byte (1..32) and that many of [a-z0-9._-]
//   machine identifier  "VZLMACID" 0x01, then 16 bytes: the guest's SMBIOS UUID
//   auxiliary storage   the model firmware's variable store (a copy of its VARS file)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "internal.hpp"
#include "vzlink.h"

namespace vzl {
namespace {

constexpr char kModelMagic[] = "VZLHWMDL";
constexpr char kIdMagic[] = "VZLMACID";
// The magic arrays also hold a terminating NUL, which is not part of either format, so comparisons
// and copies use this length and not sizeof.
constexpr size_t kMagicLen = 8;
constexpr uint8_t kFormatVersion = 1;
constexpr size_t kMaxField = 32;
constexpr size_t kIdBytes = kMagicLen + 1 + 16;

struct KnownFirmware {
  const char* name;
  const char* arch;
  const char* machine;
  const char* code;
  const char* vars;
};
// A model is usable only if all three of its fields match one row. The name, arch and machine
// strings are therefore part of the stored byte format: changing one makes models already encoded
// with it unknown.
constexpr KnownFirmware kFirmware[] = {
    {"ovmf-4m", "x86_64", "q35", "/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd"},
    {"aavmf", "aarch64", "virt", "/usr/share/AAVMF/AAVMF_CODE.fd", "/usr/share/AAVMF/AAVMF_VARS.fd"},
};

// Matches on the whole triple, so "ovmf-4m" with "aarch64" finds nothing. The pointer refers to
// the static table and stays valid for the life of the program.
const KnownFirmware* known(const HardwareModel& m) {
  for (auto& f : kFirmware)
    if (m.firmware == f.name && m.arch == f.arch && m.machine == f.machine) return &f;
  return nullptr;
}

std::string host_arch() {
  utsname u{};
  uname(&u);
  return u.machine;
}

// The same 1 to 32 byte limit bounds the length byte in the encoded model. The casts to unsigned
// char are needed because the ctype functions are undefined for negative char values.
bool field_ok(const std::string& s) {
  if (s.empty() || s.size() > kMaxField) return false;
  for (char c : s)
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '.' ||
          c == '_' || c == '-'))
      return false;
  return true;
}

// Only exactly 25 bytes pass (8 magic, 1 version, 16 UUID). The size test comes first so that the
// comparison and the version index stay inside the span.
std::optional<std::array<uint8_t, 16>> parse_machine_id(std::span<const uint8_t> b) {
  if (b.size() != kIdBytes || std::memcmp(b.data(), kIdMagic, kMagicLen) != 0 || b[kMagicLen] != kFormatVersion)
    return std::nullopt;
  std::array<uint8_t, 16> id;
  std::memcpy(id.data(), b.data() + kMagicLen + 1, 16);
  return id;
}

// Builds the same 25-byte layout that parse_machine_id reads: the UUID starts at offset 9, so its
// bytes 6 and 8 are at offsets 15 and 17.
std::vector<uint8_t> new_machine_id_bytes() {
  std::random_device rd;
  std::vector<uint8_t> out(kIdMagic, kIdMagic + kMagicLen);
  out.push_back(kFormatVersion);
  for (int i = 0; i < 16; ++i) out.push_back(static_cast<uint8_t>(rd()));
  // A well-formed random UUID, so guests that check its version see one.
  out[kMagicLen + 1 + 6] = (out[kMagicLen + 1 + 6] & 0x0F) | 0x40;
  // Sets the top two bits to 10, the RFC variant: a random 0xFF becomes 0xBF and 0x00 becomes
  // 0x80. The line before does the same for version 4, turning 0xFF into 0x4F.
  out[kMagicLen + 1 + 8] = (out[kMagicLen + 1 + 8] & 0x3F) | 0x80;
  return out;
}

Error lib_error(const std::string& text) { return Error(kLibDomain, AVF_ERR_MACOS_PLATFORM, text); }

// Turns the caller's raw bytes into a platform, throwing on a malformed or unsupported model or a
// malformed identifier. An empty identifier is not an error: a new one is generated, so a caller
// that wants the same identity next time has to pass its own bytes.
MacPlatform platform_from(std::span<const uint8_t> model_bytes, std::span<const uint8_t> id_bytes,
                          const std::string& aux_path) {
  auto model = parse_hardware_model(model_bytes);
  if (!model) throw lib_error("invalid macOS hardware model bytes");
  if (!hardware_model_supported(*model)) throw lib_error("hardware model not supported by this host");
  // Declared outside the if because id_bytes becomes a view of it and is still read after that
  // block ends.
  std::vector<uint8_t> fresh;
  if (id_bytes.empty()) {
    fresh = new_machine_id_bytes();
    id_bytes = fresh;
  }
  auto id = parse_machine_id(id_bytes);
  if (!id) throw lib_error("invalid machine identifier bytes");
  MacPlatform p;
  p.machine = model->machine;
  // The optional has a value here, since hardware_model_supported has already found the row for
  // this model.
  p.firmware_code = firmware_files(*model)->code;
  p.aux_path = aux_path;
  p.uuid = *id;
  return p;
}

// Copies the firmware's variable store to a fresh file beside path and renames it over path,
// so a failure never leaves the old store lost or a half-written one in its place.
void create_store(const std::string& vars, const std::string& path) {
  int src = open(vars.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) throw posix_error(errno, vars);
  // The temporary sits in the same directory as the target because rename cannot cross file
  // systems.
  std::string tmpl = path + ".XXXXXX";
  // mkostemp overwrites the X characters in place, so it needs a writable, NUL-terminated buffer.
  // The final name is read back from it for rename and unlink.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int dst = mkostemp(name.data(), O_CLOEXEC);
  if (dst < 0) {
    // close may change errno, so the cause is saved first.
    int e = errno;
    close(src);
    throw posix_error(e, path);
  }
  int err = 0;
  char buf[65536];
  ssize_t n;
  while ((n = read(src, buf, sizeof buf)) > 0)
    if (write(dst, buf, static_cast<size_t>(n)) != n) {
      err = errno ? errno : EIO;
      break;
    }
  // n is negative only if read failed; after a failed write it still holds the positive chunk
  // size, so this does not replace the write's error.
  if (n < 0) err = errno;
  close(src);
  if (!err && fchmod(dst, 0600) != 0) err = errno;
  // The data must reach the disk before the rename, or a crash could leave the final name pointing
  // at incomplete contents.
  if (!err && fsync(dst) != 0) err = errno;
  // The descriptor is closed even after an earlier error, but its own error is kept only if it is
  // the first.
  if (close(dst) != 0 && !err) err = errno;
  if (!err && rename(name.data(), path.c_str()) != 0) err = errno;
  if (err) {
    unlink(name.data());
    throw posix_error(err, path);
  }
}

}  // namespace

std::optional<HardwareModel> parse_hardware_model(std::span<const uint8_t> b) {
  // The largest valid encoding is 9 + 3 * 33 = 108 bytes; anything longer is refused before its
  // fields are read.
  if (b.size() < kMagicLen + 1 || b.size() > kMagicLen + 1 + 3 * (1 + kMaxField)) return std::nullopt;
  if (std::memcmp(b.data(), kModelMagic, kMagicLen) != 0 || b[kMagicLen] != kFormatVersion) return std::nullopt;
  size_t off = kMagicLen + 1;
  std::string fields[3];
  for (auto& f : fields) {
    if (off >= b.size()) return std::nullopt;
    size_t len = b[off++];
    // off is at most b.size() here, so the subtraction cannot wrap, and a length byte pointing
    // past the end is refused before the copy.
    if (len > b.size() - off) return std::nullopt;
    f.assign(reinterpret_cast<const char*>(b.data() + off), len);
    off += len;
    if (!field_ok(f)) return std::nullopt;
  }
  // Trailing bytes are refused, so each model has exactly one accepted encoding.
  if (off != b.size()) return std::nullopt;
  return HardwareModel{fields[0], fields[1], fields[2]};
}

// The inverse of parse_hardware_model, without its checks: the fields must already satisfy
// field_ok or the result will not parse. For x86_64, q35 and ovmf-4m the output is 9 + 7 + 4 + 8 =
// 28 bytes.
std::vector<uint8_t> encode_hardware_model(const HardwareModel& m) {
  std::vector<uint8_t> out(kModelMagic, kModelMagic + kMagicLen);
  out.push_back(kFormatVersion);
  for (const std::string* f : {&m.arch, &m.machine, &m.firmware}) {
    out.push_back(static_cast<uint8_t>(f->size()));
    out.insert(out.end(), f->begin(), f->end());
  }
  return out;
}

// Looks only at the table, not at the host: it gives paths even for another architecture or for
// files that are not installed.
std::optional<FirmwareFiles> firmware_files(const HardwareModel& m) {
  auto* f = known(m);
  if (!f) return std::nullopt;
  return FirmwareFiles{f->code, f->vars};
}

// Stricter than firmware_files: the architecture must equal what uname reports and both files must
// be readable now, so the answer can change when firmware packages are installed or removed.
bool hardware_model_supported(const HardwareModel& m) {
  auto* f = known(m);
  return f && m.arch == host_arch() && access(f->code, R_OK) == 0 && access(f->vars, R_OK) == 0;
}

// Takes the first match in storage_ order, so the order in which disks were added decides which
// one an install overwrites.
std::optional<std::string> ConfigBuilder::first_writable_disk() const {
  for (auto& s : storage_)
    if (!s.usb && !s.read_only) return s.path;
  return std::nullopt;
}

}  // namespace vzl

VZL_EXPORT int32_t avf_config_use_macos_platform(void* config, const uint8_t* hw_model, int64_t hw_model_len,
                                                 const uint8_t* machine_id, int64_t machine_id_len,
                                                 const char* aux_storage_path) {
  try {
    // A null pointer or a length of zero or less becomes an empty span, which the model parser
    // refuses. For the identifier below, the same case asks for a new one.
    std::span<const uint8_t> model(hw_model, hw_model && hw_model_len > 0 ? static_cast<size_t>(hw_model_len) : 0);
    std::span<const uint8_t> id;
    if (machine_id && machine_id_len > 0) id = {machine_id, static_cast<size_t>(machine_id_len)};
    auto p = vzl::platform_from(model, id, vzl::abs_path(aux_storage_path));
    // Reached only once everything has been validated, so a failed call leaves the configuration's
    // platform as it was.
    static_cast<vzl::ConfigBuilder*>(config)->set_mac_platform(std::move(p));
    return 0;
  } catch (const std::exception& e) {
    vzl::set_last_error(std::string("macOS platform setup failed: ") + e.what());
  }
  return AVF_ERR_MACOS_PLATFORM;
}

// Returns the number of bytes written, 25, or an error code with nothing written. Each call makes
// a new identity, so the caller must store the bytes to keep it.
VZL_EXPORT int32_t avf_macos_new_machine_id(uint8_t* buffer, int64_t capacity) {
  auto bytes = vzl::new_machine_id_bytes();
  if (capacity < static_cast<int64_t>(bytes.size())) {
    vzl::set_last_error("machine identifier buffer too small (need " + std::to_string(bytes.size()) + ", have " +
                        std::to_string(capacity) + ")");
    return AVF_ERR_MACOS_PLATFORM;
  }
  std::memcpy(buffer, bytes.data(), bytes.size());
  return static_cast<int32_t>(bytes.size());
}

VZL_EXPORT int32_t avf_macos_aux_create(const char* path, const uint8_t* hw_model, int64_t hw_model_len,
                                        bool overwrite) {
  const std::string p = vzl::abs_path(path);
  std::string shown = vzl::utf8_clean(path);
  struct stat st {};
  // lstat does not follow a final symbolic link, so even a dangling link counts as an existing
  // store.
  if (lstat(p.c_str(), &st) == 0 && !overwrite) {
    vzl::set_last_error("aux storage already exists at " + shown + " (pass overwrite=true to replace)");
    return AVF_ERR_MACOS_AUX;
  }
  // The model is checked before anything at the path changes: a refused call keeps the old store.
  auto model = vzl::parse_hardware_model(
      {hw_model, hw_model && hw_model_len > 0 ? static_cast<size_t>(hw_model_len) : 0});
  if (!model) {
    vzl::set_last_error("invalid macOS hardware model bytes for aux storage creation");
    return AVF_ERR_MACOS_AUX;
  }
  try {
    // Host support is not required here, only a known model: a store for another architecture can
    // be made as long as its VARS file can be read.
    auto fw = vzl::firmware_files(*model);
    if (!fw) throw vzl::Error(vzl::kLibDomain, AVF_ERR_MACOS_AUX, "no firmware known for this hardware model");
    vzl::create_store(fw->vars, p);
    return 0;
  } catch (const std::exception& e) {
    vzl::set_last_error(std::string("aux storage create failed: ") + e.what());
  }
  return AVF_ERR_MACOS_AUX;
}
