#include "sim_usb_source.h"

bool sim_usb_source_vbus_present(void) {
    return false;
}

uint32_t sim_usb_source_vbus_mv(void) {
    return 0;
}

uint32_t sim_usb_source_current_limit_ma(void) {
    return 0;
}

void sim_usb_source_add_listener(SimUsbSourceListener l, void* ctx) {
    (void)l;
    (void)ctx;
}
