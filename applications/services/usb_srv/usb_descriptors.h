#pragma once

/* The USB descriptors of the network adapter and the vendor requests (WebUSB landing page,
 * Microsoft OS 2.0 set). */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define USB_DESC_STRING_MAX_CHARS 32
#define USB_VENDOR_REQUEST_WEBUSB 1
#define USB_VENDOR_REQUEST_MSOS   2
#define USB_MSOS_DESCRIPTOR_INDEX 7
#define USB_MSOS_SET_LENGTH       178
#define USB_BOS_LENGTH            57
#define USB_CONFIG_LENGTH         94

/* Fills `out` (33 entries) as string descriptor of `text`: header, then each byte widened, cut
 * at 32 characters. Answers `out`. */
uint16_t* usb_descriptor_string_fill(uint16_t* out, const char* text);

#ifdef __cplusplus
}
#endif
