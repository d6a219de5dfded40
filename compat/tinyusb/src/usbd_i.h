#pragma once

/* Between the device core and the network class. */

#include "tusb_dcd.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Runs `func(param)` on the device task. */
void usbd_defer_func(void (*func)(void*), void* param, bool in_isr);
tusb_speed_t usbd_speed(void);

/* The network class, driven by the core. */
void ncmd_init(void);
void ncmd_reset(uint8_t rhport);
/* Takes the interfaces of the configuration `desc` .. `end` that are its own. */
void ncmd_open(uint8_t rhport, const uint8_t* desc, const uint8_t* end);
bool ncmd_owns_interface(uint8_t itf);
bool ncmd_control_xfer_cb(uint8_t rhport, uint8_t stage, const tusb_control_request_t* request);
bool ncmd_xfer_cb(uint8_t rhport, uint8_t ep_addr, xfer_result_t result, uint32_t xferred_bytes);

#ifdef __cplusplus
}
#endif
