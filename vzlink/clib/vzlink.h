/* vzlink: the C-callable VM library. Handles are opaque references; strings are NUL-terminated
 * UTF-8; failing entries return a negative code and leave a message for avf_last_error(). */
#ifndef VZLINK_H
#define VZLINK_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AVF_OK 0
#define AVF_ERR_INVALID_ARGUMENT (-1)
#define AVF_ERR_CONFIG (-2)
#define AVF_ERR_VM_CREATE (-3)
#define AVF_ERR_VM_START (-4)
#define AVF_ERR_VM_STOP (-5)
#define AVF_ERR_DISK (-6)
#define AVF_ERR_NETWORK (-7)
#define AVF_ERR_MOUNT (-8)
#define AVF_ERR_CONSOLE (-9)
#define AVF_ERR_MACOS_RESTORE (-20)
#define AVF_ERR_MACOS_PLATFORM (-21)
#define AVF_ERR_MACOS_AUX (-22)
#define AVF_ERR_MACOS_INSTALL (-23)
#define AVF_ERR_NOT_IMPLEMENTED (-99)

/* VM states reported by avf_vm_state. */
#define AVF_STATE_STOPPED 0
#define AVF_STATE_RUNNING 1
#define AVF_STATE_PAUSED 2
#define AVF_STATE_ERROR 3
#define AVF_STATE_STARTING 4
#define AVF_STATE_STOPPING 5

/* The calling thread's last failure text, or "" when it has none; valid until this thread's
 * next call of avf_last_error. */
const char* avf_last_error(void);

/* Configuration. */
void* avf_config_create(uint32_t cpu_count, uint64_t memory_bytes);
void avf_config_destroy(void* config);
void avf_config_set_kernel(void* config, const char* kernel_path);
void avf_config_set_initrd(void* config, const char* initrd_path);
void avf_config_set_cmdline(void* config, const char* cmdline);
int32_t avf_config_set_efi_boot(void* config, const char* variable_store_path);
int32_t avf_config_add_disk(void* config, const char* image_path, bool read_only);
int32_t avf_config_add_usb_mass_storage(void* config, const char* image_path, bool read_only);
int32_t avf_config_add_nat_network(void* config);
int32_t avf_config_add_nat_network_with_mac(void* config, const char* mac_address);
/* A card on a named vmnet network (mode "isolated": host-only; any other: shared, with address
 * translation), the host's gateway and netmask on it; the first caller's settings win for a name.
 * Linux: the network is a bridge of that name made by this process (or one the host keeps) with
 * DHCP on it, leases in /var/db/dhcpd_leases (VZLINK_DHCPD_LEASES); the card is a tap on it. Needs
 * CAP_NET_ADMIN and /dev/net/tun, else -7 "... require macOS 26+". */
int32_t avf_config_add_vmnet_network_with_mac(void* config, const char* network_name, const char* mode,
                                              const char* gateway, const char* netmask, const char* mac_address);
int32_t avf_config_add_shared_dir(void* config, const char* tag, const char* host_path, bool read_only);
int32_t avf_config_add_serial_console(void* config);
int32_t avf_config_add_entropy_device(void* config);
int32_t avf_config_add_memory_balloon(void* config);
int32_t avf_config_add_mac_graphics(void* config, uint32_t width, uint32_t height, uint32_t pixels_per_inch);
int32_t avf_config_validate(void* config);

/* Virtual machine. */
int32_t avf_vm_create(void* config, void** vm_out);
int32_t avf_vm_start(void* vm);
int32_t avf_vm_stop(void* vm);
int32_t avf_vm_pause(void* vm);
int32_t avf_vm_resume(void* vm);
int32_t avf_vm_state(void* vm);
void avf_vm_destroy(void* vm);

/* Serial console: reads never block (0 = nothing waiting); writes may. */
int64_t avf_console_read(void* vm, uint8_t* buffer, uint64_t capacity);
int64_t avf_console_write(void* vm, const uint8_t* buffer, uint64_t length);

/* Display window and event loop. Window work runs on the process's first thread: called from
 * another thread, open and close are queued there and happen while that thread runs
 * avf_run_app_event_loop. One window per process; later opens bring it back to the front. */
int32_t avf_vm_open_display_window(void* vm, const char* title, uint32_t width, uint32_t height);
int32_t avf_vm_close_display_window(void);
int32_t avf_vm_display_window_is_open(void);
void avf_run_app_event_loop(void);
void avf_stop_app_event_loop(void);

/* Mac platform (Linux: a firmware-booted platform with an identity, formats in macos.cpp).
 * Byte arguments are copied during the call; counts are never negative. */
int32_t avf_config_use_macos_platform(void* config, const uint8_t* hw_model, int64_t hw_model_len,
                                      const uint8_t* machine_id, int64_t machine_id_len, const char* aux_storage_path);
int32_t avf_macos_new_machine_id(uint8_t* buffer, int64_t capacity);
int32_t avf_macos_aux_create(const char* path, const uint8_t* hw_model, int64_t hw_model_len, bool overwrite);

/* Restore images (Linux: a tar of a manifest and a raw disk, formats in restore.cpp). */
int32_t avf_macos_restore_load(const char* path, void** restore_out);
int32_t avf_macos_restore_fetch_latest_url(char* buffer, int64_t capacity);
int32_t avf_macos_restore_hw_model(void* restore, uint8_t* buffer, int64_t capacity);
uint32_t avf_macos_restore_min_cpus(void* restore);
uint64_t avf_macos_restore_min_memory_bytes(void* restore);
int32_t avf_macos_restore_build(void* restore, char* buffer, int64_t capacity);
int32_t avf_macos_restore_version(void* restore, char* buffer, int64_t capacity);
void avf_macos_restore_free(void* restore);
/* Installs the image's payload on the VM's first writable virtio disk (VM stopped); reports the
 * fraction written on a thread of its own and returns only after the last report ran. */
int32_t avf_macos_install(void* vm, const char* restore_path, void (*progress)(void* user_data, double fraction),
                          void* user_data);

#ifdef __cplusplus
}
#endif

#endif
