// The power source at the far end of the simulated USB-C cable, as the charger and the
// microcontroller's UCPD1 see it: VBUS, the Type-C current advertisement and, for PD sources,
// the source side of the Power Delivery protocol.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// VBUS as the charger sees it.
bool sim_usb_source_vbus_present(void);
uint32_t sim_usb_source_vbus_mv(void);
// Current the sink may draw: the contract's current, or the Type-C advertisement without one;
// 0 when nothing is attached.
uint32_t sim_usb_source_current_limit_ma(void);

// Called (on the thread that made the change) after every change of VBUS presence, voltage or
// limit.
typedef void (*SimUsbSourceListener)(void* ctx);
void sim_usb_source_add_listener(SimUsbSourceListener l, void* ctx);

#ifdef __cplusplus
}
#endif
