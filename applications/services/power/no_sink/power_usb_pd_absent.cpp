/* A board without the USB Power Delivery sink: the supply stays at what the Type-C cable gives
 * and the charger's input limit at its default. */

#include "usb_pd.h"

#include <core/check.h>

#include <stdlib.h>
#include <string.h>

struct PowerUsbPd {
    RuvoMessageQueue* queue;
};

PowerUsbPd* power_usb_pd_alloc(RuvoMessageQueue** queue) {
    ruvo_check(queue);
    PowerUsbPd* pd = (PowerUsbPd*)calloc(1, sizeof(PowerUsbPd));
    pd->queue = ruvo_message_queue_alloc(1, sizeof(uint32_t));
    *queue = pd->queue;
    return pd;
}

void power_usb_pd_msg_handler(void* object, void* context) {
    (void)context;
    uint32_t message;
    ruvo_check(ruvo_message_queue_get((RuvoMessageQueue*)object, &message, 0) == RuvoStatusOk);
}

void power_usb_pd_start(PowerUsbPd* pd) {
    ruvo_check(pd);
}

void power_usb_pd_get_capabilities(PowerUsbPd* pd, PowerUsbPdCapability* caps) {
    ruvo_check(pd);
    ruvo_check(caps);
    memset(caps, 0, sizeof(*caps));
    caps->passive_mode_current = 500;
}

void power_usb_pd_request_power(PowerUsbPd* pd, uint32_t voltage_mv, uint32_t current_ma) {
    ruvo_check(pd);
    (void)voltage_mv;
    (void)current_ma;
}
