/*
 * Defines the library's C entries so that the wrapper can be tested without an engine. An entry
 * logs its name and chosen arguments in one shared state and answers with the result a test has
 * set for that name, or 0. Create and destroy also keep counts, which show whether the wrapper
 * frees what it owns. A test resets the state, sets results and the error text, runs the wrapper
 * and then reads the log and counts.
 */
#include "fake_clib.hpp"

#include <cstring>

#include "vzlink.h"
#include "vzlink_linux.h"

namespace fake {
// Built on first use and returned by reference, so tests and C entries work on the same object.
// There is no lock, so calls must not overlap across threads.
State& state() {
  static State s;
  return s;
}
// The live counts return to 0 as well, so wrapper objects must be gone by then; one destroyed
// afterwards would take its count to -1.
void reset() { state() = State(); }
}  // namespace fake

namespace {
// Logs the call and looks up its result. The log has the arguments, as in "avf_console_read(16)",
// but the lookup uses the bare name "avf_console_read", so one set result serves every call of
// that entry until it is changed. Using find leaves the map unchanged for names without a result.
int64_t result(const std::string& entry, std::string args = {}) {
  auto& s = fake::state();
  s.calls.push_back(args.empty() ? entry : entry + "(" + args + ")");
  auto it = s.next.find(entry);
  return it == s.next.end() ? 0 : it->second;
}
// Their addresses serve as non-null handles. Configurations all share one and machines the other,
// so tests tell leaks and double frees by the counts and not by the handle.
int config_token, vm_token;
}  // namespace

extern "C" {
const char* avf_last_error(void) { return fake::state().last_error.c_str(); }
void* avf_config_create(uint32_t cpus, uint64_t mem) {
  // Only the log entry matters here: a result set for this name is ignored, and creation always
  // succeeds.
  result("avf_config_create", std::to_string(cpus) + "," + std::to_string(mem));
  ++fake::state().configs_live;
  return &config_token;
}
void avf_config_destroy(void*) {
  result("avf_config_destroy");
  --fake::state().configs_live;
  ++fake::state().config_destroys;
}
// These three setters leave no trace in the log, so a test cannot check boot settings through it.
void avf_config_set_kernel(void*, const char*) {}
void avf_config_set_initrd(void*, const char*) {}
void avf_config_set_cmdline(void*, const char*) {}
int32_t avf_config_set_efi_boot(void*, const char* p) { return static_cast<int32_t>(result("avf_config_set_efi_boot", p)); }
int32_t avf_config_add_disk(void*, const char* p, bool ro) {
  // The mode is logged as a suffix, so a disk "a.img" added read-only appears as
  // "avf_config_add_disk(a.img,ro)".
  return static_cast<int32_t>(result("avf_config_add_disk", std::string(p) + (ro ? ",ro" : ",rw")));
}
int32_t avf_config_add_usb_mass_storage(void*, const char* p, bool ro) {
  return static_cast<int32_t>(result("avf_config_add_usb_mass_storage", std::string(p) + (ro ? ",ro" : ",rw")));
}
int32_t avf_config_add_nat_network(void*) { return static_cast<int32_t>(result("avf_config_add_nat_network")); }
// Only the last argument, m, reaches the log; the other four strings are ignored.
int32_t avf_config_add_vmnet_network_with_mac(void*, const char*, const char*, const char*, const char*, const char* m) {
  return static_cast<int32_t>(result("avf_config_add_vmnet_network_with_mac", m));
}
int32_t avf_config_add_nat_network_with_mac(void*, const char* m) {
  return static_cast<int32_t>(result("avf_config_add_nat_network_with_mac", m));
}
int32_t avf_config_add_shared_dir(void*, const char* t, const char* p, bool ro) {
  return static_cast<int32_t>(result("avf_config_add_shared_dir", std::string(t) + "," + p + (ro ? ",ro" : ",rw")));
}
int32_t avf_config_add_serial_console(void*) { return static_cast<int32_t>(result("avf_config_add_serial_console")); }
int32_t avf_config_add_entropy_device(void*) { return static_cast<int32_t>(result("avf_config_add_entropy_device")); }
int32_t avf_config_add_memory_balloon(void*) { return static_cast<int32_t>(result("avf_config_add_memory_balloon")); }
int32_t avf_config_add_mac_graphics(void*, uint32_t w, uint32_t h, uint32_t p) {
  return static_cast<int32_t>(
      result("avf_config_add_mac_graphics", std::to_string(w) + "," + std::to_string(h) + "," + std::to_string(p)));
}
int32_t avf_config_validate(void*) { return static_cast<int32_t>(result("avf_config_validate")); }
int32_t avf_vm_create(void*, void** out) {
  auto r = static_cast<int32_t>(result("avf_vm_create"));
  // As with the real library, a failed create leaves the out parameter alone; it also adds no live
  // machine.
  if (r == 0) {
    *out = &vm_token;
    ++fake::state().vms_live;
  }
  return r;
}
int32_t avf_vm_start(void*) { return static_cast<int32_t>(result("avf_vm_start")); }
int32_t avf_vm_stop(void*) { return static_cast<int32_t>(result("avf_vm_stop")); }
int32_t avf_vm_pause(void*) { return static_cast<int32_t>(result("avf_vm_pause")); }
int32_t avf_vm_resume(void*) { return static_cast<int32_t>(result("avf_vm_resume")); }
int32_t avf_vm_state(void*) { return static_cast<int32_t>(result("avf_vm_state")); }
void avf_vm_destroy(void*) {
  result("avf_vm_destroy");
  --fake::state().vms_live;
  ++fake::state().vm_destroys;
}
// The buffer is not filled: a positive result only claims that many bytes, so tests can check the
// count but not the contents.
int64_t avf_console_read(void*, uint8_t*, uint64_t cap) { return result("avf_console_read", std::to_string(cap)); }
int64_t avf_console_write(void*, const uint8_t*, uint64_t len) { return result("avf_console_write", std::to_string(len)); }
int32_t vzlx_vm_nat_host_port(void*, uint16_t p) {
  return static_cast<int32_t>(result("vzlx_vm_nat_host_port", std::to_string(p)));
}
}

extern "C" {
int32_t avf_vm_open_display_window(void*, const char* title, uint32_t w, uint32_t h) {
  return static_cast<int32_t>(
      result("avf_vm_open_display_window", std::string(title) + "," + std::to_string(w) + "," + std::to_string(h)));
}
int32_t avf_vm_close_display_window(void) { return static_cast<int32_t>(result("avf_vm_close_display_window")); }
int32_t avf_vm_display_window_is_open(void) { return static_cast<int32_t>(result("avf_vm_display_window_is_open")); }
void avf_run_app_event_loop(void) { result("avf_run_app_event_loop"); }
void avf_stop_app_event_loop(void) { result("avf_stop_app_event_loop"); }
}  // extern "C"

// Mac platform entries.
extern "C" {
int32_t avf_config_use_macos_platform(void*, const uint8_t* hw, int64_t hw_len, const uint8_t* id, int64_t id_len,
                                      const char* aux) {
  // Built from pointer and length, because these bytes need not end in a null.
  std::string model(reinterpret_cast<const char*>(hw), static_cast<size_t>(hw_len));
  return static_cast<int32_t>(result("avf_config_use_macos_platform", model + "," + (id ? "id" : "null") + ":" +
                                                                          std::to_string(id_len) + "," + aux));
}
int32_t avf_macos_new_machine_id(uint8_t* buf, int64_t cap) {
  auto r = static_cast<int32_t>(result("avf_macos_new_machine_id", std::to_string(cap)));
  // Writes 1, 2, 3 and so on, up to the smaller of r and cap, but returns r as set. With r = 2000
  // and cap = 1024 it fills 1024 bytes and still answers 2000, which exercises the caller's cap; a
  // negative r writes nothing.
  for (int32_t i = 0; i < r && i < cap; ++i) buf[i] = static_cast<uint8_t>(i + 1);
  return r;
}
}
