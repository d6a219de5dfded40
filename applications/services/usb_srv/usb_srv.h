#pragma once

/* The USB service: the device stack on the high-speed port, serving the network adapter. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Service entry (thread "USBSrv"): never returns. */
int32_t usb_srv(void* context);
/* The USB interrupt (interrupt context). */
void usb_core_irq(void* context);
/* The stack's debug print: one Debug record under "tUSB". */
int usb_srv_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif
