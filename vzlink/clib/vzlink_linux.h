/* Linux-only entries of vzlink. */
#ifndef VZLINK_LINUX_H
#define VZLINK_LINUX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A 127.0.0.1 TCP port on the host that forwards to guest_port of the VM's first NAT card:
 * the port (> 0), or -7 (no NAT card, forward refused) or -4 (VM not running). A second call
 * for the same guest port answers the same host port while the engine runs. */
int32_t vzlx_vm_nat_host_port(void* vm, uint16_t guest_port);

#ifdef __cplusplus
}
#endif

#endif
