#pragma once

/* The USB Power Delivery sink's interface, for a build without the sink: the service calls it
 * by these names either way. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <core/message_queue.h>

#ifdef __cplusplus
extern "C" {
#endif

#define POWER_USB_PD_CAP_MAX 7

typedef struct {
    uint32_t voltage_min; /* mV */
    uint32_t voltage_max; /* mV */
    uint32_t current_max; /* mA */
    uint8_t pdo_id;
    bool is_fixed;
} PowerUsbPdCap;

typedef struct {
    uint32_t passive_mode_current; /* mA */
    size_t cap_number;
    uint8_t cc_line;
    uint8_t cap_id_current;
    PowerUsbPdCap cap[POWER_USB_PD_CAP_MAX];
} PowerUsbPdCapability;

typedef struct PowerUsbPd PowerUsbPd;

PowerUsbPd* power_usb_pd_alloc(RuvoMessageQueue** queue);
void power_usb_pd_msg_handler(void* object, void* context);
void power_usb_pd_start(PowerUsbPd* pd);
void power_usb_pd_get_capabilities(PowerUsbPd* pd, PowerUsbPdCapability* caps);
void power_usb_pd_request_power(PowerUsbPd* pd, uint32_t voltage_mv, uint32_t current_ma);

#ifdef __cplusplus
}
#endif
