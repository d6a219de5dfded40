#pragma once

/* USB Power Delivery sink on UCPD1. All protocol work runs on the power service's thread: the
 * service subscribes the sink's queue to its event loop with power_usb_pd_msg_handler (context:
 * the PowerUsbPd object). Every change of the supply goes to power_on_usb_pd_update. */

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
    uint8_t pdo_id;       /* 1-based position of the object in the source's list */
    bool is_fixed;        /* fixed supply; else programmable */
} PowerUsbPdCap;

typedef struct {
    uint32_t passive_mode_current; /* mA, what the Type-C pull-up advertises */
    size_t cap_number;             /* valid entries of cap */
    uint8_t cc_line;               /* 0 none, 1 CC1, 2 CC2 */
    uint8_t cap_id_current;        /* position of the accepted capability, 0 none */
    PowerUsbPdCap cap[POWER_USB_PD_CAP_MAX];
} PowerUsbPdCapability;

typedef struct PowerUsbPd PowerUsbPd;

/* Allocates the sink (not started) and hands back its queue through `queue`. */
PowerUsbPd* power_usb_pd_alloc(RuvoMessageQueue** queue);
/* Event-loop callback of the queue: one event per call; `context` is the PowerUsbPd. */
void power_usb_pd_msg_handler(void* object, void* context);
/* Starts the protocol (once). */
void power_usb_pd_start(PowerUsbPd* pd);
/* Copies the capabilities snapshot. */
void power_usb_pd_get_capabilities(PowerUsbPd* pd, PowerUsbPdCapability* caps);
/* Asks for a new contract; current 0 = the capability's maximum. */
void power_usb_pd_request_power(PowerUsbPd* pd, uint32_t voltage_mv, uint32_t current_ma);

#ifdef __cplusplus
}
#endif
