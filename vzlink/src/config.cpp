/*
 * Wraps the C library's configuration handle in a move-only owner and turns each library call into
 * a chainable step. A step first checks its strings and paths, then passes the call to finish,
 * which moves the handle into the result on success. A failed check or call goes through fail,
 * which destroys the handle at once, so a broken chain cannot be resumed. At any moment one
 * VmConfig holds the handle, and those it was moved out of hold null.
 */
#include "config.hpp"

#include "ffi.hpp"

namespace vzlink::config {
namespace {

// A NUL-terminated copy, or the InvalidArgument naming the argument.
std::expected<std::string, AvfError> c_string(std::string_view s, const char* name) {
  // A NUL inside the text would end the C string early, and the library would silently work with a
  // shortened value.
  if (s.find('\0') != std::string_view::npos)
    return std::unexpected(AvfError(AvfError::Kind::InvalidArgument, std::string(name) + " contains null byte"));
  return std::string(s);
}

}  // namespace

std::expected<std::string, AvfError> path_to_cstring(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  // The path goes into the error in lossy form, so the message itself is valid UTF-8 even when the
  // path is not.
  if (!ffi::is_utf8(bytes) || bytes.find('\0') != std::string::npos)
    return std::unexpected(AvfError(AvfError::Kind::InvalidPath, ffi::utf8_lossy(bytes)));
  return bytes;
}

VmConfig VmConfig::create(uint32_t cpu_count, uint64_t memory_bytes) {
  return VmConfig(avf_config_create(cpu_count, memory_bytes));
}

VmConfig& VmConfig::operator=(VmConfig&& other) noexcept {
  // Without this check a self-move would destroy the handle and then keep the dangling pointer.
  // Otherwise the old handle is released first, so it does not leak.
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

VmConfig::~VmConfig() { release(); }

void VmConfig::release() {
  // The field is nulled as the handle is handed over, so the destructor that runs after fail does
  // not destroy it a second time.
  if (handle_) avf_config_destroy(std::exchange(handle_, nullptr));
}

VmConfig::Step VmConfig::fail(AvfError e) {
  release();
  return std::unexpected(std::move(e));
}

template <class Call>
VmConfig::Step VmConfig::finish(Call&& call) {
  int32_t r = call(handle_);
  if (r == 0) return std::move(*this);
  // The message is fetched before fail destroys the handle, so no other library call comes between
  // the failure and its text.
  return fail(AvfError::from_ffi(r, ffi::last_error_message()));
}

VmConfig::Step VmConfig::efi_boot(const std::filesystem::path& variable_store) && {
  auto p = path_to_cstring(variable_store);
  if (!p) return fail(p.error());
  return finish([&](void* h) { return avf_config_set_efi_boot(h, p->c_str()); });
}

VmConfig::Step VmConfig::add_disk(const std::filesystem::path& image, bool read_only) && {
  auto p = path_to_cstring(image);
  if (!p) return fail(p.error());
  return finish([&](void* h) { return avf_config_add_disk(h, p->c_str(), read_only); });
}

VmConfig::Step VmConfig::add_usb_mass_storage(const std::filesystem::path& image, bool read_only) && {
  auto p = path_to_cstring(image);
  if (!p) return fail(p.error());
  return finish([&](void* h) { return avf_config_add_usb_mass_storage(h, p->c_str(), read_only); });
}

VmConfig::Step VmConfig::add_nat_network_with_mac(std::string_view mac_address) && {
  auto m = c_string(mac_address, "mac address");
  if (!m) return fail(m.error());
  return finish([&](void* h) { return avf_config_add_nat_network_with_mac(h, m->c_str()); });
}

VmConfig::Step VmConfig::add_vmnet_network_with_mac(std::string_view network, std::string_view mode,
                                                    std::string_view gateway, std::string_view netmask,
                                                    std::string_view mac_address) && {
  // Arguments are checked in order and the first bad one names the error; the library is not
  // called until all five pass.
  auto n = c_string(network, "network name");
  if (!n) return fail(n.error());
  auto mo = c_string(mode, "network mode");
  if (!mo) return fail(mo.error());
  auto g = c_string(gateway, "gateway");
  if (!g) return fail(g.error());
  auto nm = c_string(netmask, "netmask");
  if (!nm) return fail(nm.error());
  auto m = c_string(mac_address, "mac address");
  if (!m) return fail(m.error());
  return finish([&](void* h) {
    return avf_config_add_vmnet_network_with_mac(h, n->c_str(), mo->c_str(), g->c_str(), nm->c_str(), m->c_str());
  });
}

VmConfig::Step VmConfig::add_shared_directory(std::string_view tag, const std::filesystem::path& host_path,
                                              bool read_only) && {
  auto t = c_string(tag, "tag");
  if (!t) return fail(t.error());
  auto p = path_to_cstring(host_path);
  if (!p) return fail(p.error());
  return finish([&](void* h) { return avf_config_add_shared_dir(h, t->c_str(), p->c_str(), read_only); });
}

VmConfig::Step VmConfig::add_serial_console() && {
  return finish([](void* h) { return avf_config_add_serial_console(h); });
}

VmConfig::Step VmConfig::add_entropy_device() && {
  return finish([](void* h) { return avf_config_add_entropy_device(h); });
}

VmConfig::Step VmConfig::add_memory_balloon() && {
  return finish([](void* h) { return avf_config_add_memory_balloon(h); });
}

VmConfig::Step VmConfig::add_mac_graphics(uint32_t width, uint32_t height, uint32_t pixels_per_inch) && {
  return finish([&](void* h) { return avf_config_add_mac_graphics(h, width, height, pixels_per_inch); });
}

VmConfig::Step VmConfig::use_macos_platform(std::span<const uint8_t> hardware_model,
                                            std::span<const uint8_t> machine_identifier,
                                            const std::filesystem::path& auxiliary_storage) && {
  auto p = path_to_cstring(auxiliary_storage);
  if (!p) return fail(p.error());
  // An empty identifier is passed as null with length 0, because the data pointer of an empty span
  // need not be null.
  return finish([&](void* h) {
    return avf_config_use_macos_platform(h, hardware_model.data(), static_cast<int64_t>(hardware_model.size()),
                                         machine_identifier.empty() ? nullptr : machine_identifier.data(),
                                         static_cast<int64_t>(machine_identifier.size()), p->c_str());
  });
}

}  // namespace vzlink::config
