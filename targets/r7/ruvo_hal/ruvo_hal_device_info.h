#pragma once

/* The device's identity: version record and hardware target, the network address made from the
 * unique id, the device-information pairs; and the USB controller's bring-up. */

#include <stdint.h>

#include <property/property.h>
#include <version.h>

#include "ruvo_hal_interrupt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RUVO_HAL_INFO_API_MAJOR 0
#define RUVO_HAL_INFO_API_MINOR 0

/* The version record's target (8 for board r8). */
uint8_t ruvo_hal_version_get_hw_target(void);
/* Six bytes: the build's 3-byte prefix, then three bytes of the unique id. */
const uint8_t* ruvo_hal_version_get_ble_mac(void);

void ruvo_hal_info_get_api_version(uint16_t* major, uint16_t* minor);
/* Emits the device-information pairs in order, key parts joined by `sep`. */
void ruvo_hal_info_get(PropertyValueCallback out, char sep, void* context);

/* The USB identity of the board (the build may set others), beside the MAC prefix. */
#ifndef RUVO_HAL_USB_VENDOR_ID
#define RUVO_HAL_USB_VENDOR_ID 0x1209
#endif
#ifndef RUVO_HAL_USB_PRODUCT_ID
#define RUVO_HAL_USB_PRODUCT_ID 0x5A42
#endif

/* PHY clock and supply, pins, and attachment without VBUS sensing. */
void ruvo_hal_usb_init(void);
void ruvo_hal_usb_set_irq(RuvoHalInterruptISR isr, void* context);

#ifdef __cplusplus
}
#endif
