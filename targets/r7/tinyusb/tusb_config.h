#pragma once

/* Configuration of the USB device stack: device role on the high-speed port, the CDC-NCM class
 * and its block sizes, debug output to the USB service's log. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
int usb_srv_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
#ifdef __cplusplus
}
#endif

#define CFG_TUSB_MCU          OPT_MCU_STM32U5
#define CFG_TUSB_RHPORT0_MODE OPT_MODE_DEVICE
#define CFG_TUSB_OS           OPT_OS_CUSTOM
#define CFG_TUD_ENDPOINT0_SIZE 64
#define CFG_TUD_TASK_QUEUE_SZ 32

#define CFG_TUSB_DEBUG        1
#define CFG_TUSB_DEBUG_PRINTF usb_srv_log

/* Descriptors the stack copies (the other-speed configuration). */
#define CFG_TUD_DESC_BUFFER_SIZE 256

/* CDC-NCM: one frame of at most the segment size; blocks big enough to carry several, and a
 * ring of IN blocks that absorbs a whole TCP send window (8 full segments). */
#define CFG_TUD_NCM                   1
#define CFG_TUD_NCM_MAX_SEGMENT_SIZE  1514
#define CFG_TUD_NCM_IN_NTB_MAX_SIZE   8192
#define CFG_TUD_NCM_OUT_NTB_MAX_SIZE  8192
#define CFG_TUD_NCM_IN_NTB_N          4
#define CFG_TUD_NCM_IN_MAX_DATAGRAMS  8
#define CFG_TUD_NCM_OUT_MAX_DATAGRAMS 16
