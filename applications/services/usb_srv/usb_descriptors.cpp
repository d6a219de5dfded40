/* Descriptors and the descriptor and vendor callbacks of the USB stack. */

#include "usb_descriptors.h"

#include <cstring>

#include <tusb.h>

#include <ruvo_hal_device_info.h>

#include "usb_network_settings.h"

namespace {

// Interface numbers count up from 0 without gaps. In an endpoint address bit 7 marks the direction
// to the host, so 0x82 and 0x02 are the two directions of endpoint 2, and 0x81 is endpoint 1
// towards the host.
#define ITF_NUM_CDC      0
#define ITF_NUM_CDC_DATA 1
#define EP_NOTIF         0x81
#define EP_DATA_IN       0x82
#define EP_DATA_OUT      0x02

// The class triple MISC, 2, 1 tells the host that interfaces are grouped by an association
// descriptor, and a USB version of 2.1 makes it ask for the BOS descriptor. The string numbers 1
// to 3 are positions in string_table.
const tusb_desc_device_t desc_device = {
    .bLength = sizeof(tusb_desc_device_t),
    .bDescriptorType = TUSB_DESC_DEVICE,
    .bcdUSB = 0x0210,
    .bDeviceClass = TUSB_CLASS_MISC,
    .bDeviceSubClass = 0x02,
    .bDeviceProtocol = 0x01,
    .bMaxPacketSize0 = CFG_TUD_ENDPOINT0_SIZE,
    .idVendor = RUVO_HAL_USB_VENDOR_ID,
    .idProduct = RUVO_HAL_USB_PRODUCT_ID,
    .bcdDevice = 0x0101,
    .iManufacturer = 1,
    .iProduct = 2,
    .iSerialNumber = 3,
    .bNumConfigurations = 1,
};

// Answers for the speed not in use and repeats the device descriptor's version, class and packet
// size; a change there belongs here as well.
const tusb_desc_device_qualifier_t desc_qualifier = {
    .bLength = sizeof(tusb_desc_device_qualifier_t),
    .bDescriptorType = TUSB_DESC_DEVICE_QUALIFIER,
    .bcdUSB = 0x0210,
    .bDeviceClass = TUSB_CLASS_MISC,
    .bDeviceSubClass = 0x02,
    .bDeviceProtocol = 0x01,
    .bMaxPacketSize0 = CFG_TUD_ENDPOINT0_SIZE,
    .bNumConfigurations = 1,
    .bReserved = 0,
};

// The parts add up to 9 + 8 + 9 + 5 + 5 + 13 + 6 + 7 + 9 + 9 + 7 + 7 = 94 bytes, and the host
// reads that total from the first part, so adding or removing one means changing
// USB_CONFIG_LENGTH. The 250 is in units of 2 mA, thus 500 mA. String 4 names the communication
// interface and string 5 carries the MAC address. The data interface has no endpoints until the
// host selects its setting 1.
#define CONFIG_DESCRIPTOR(bulk_size)                                                             \
    {/* configuration */                                                                         \
     9, TUSB_DESC_CONFIGURATION, U16_TO_U8S_LE(USB_CONFIG_LENGTH), 2, 1, 0, 0x80, 250,           \
     /* interface association */                                                                 \
     8, TUSB_DESC_INTERFACE_ASSOCIATION, ITF_NUM_CDC, 2, TUSB_CLASS_CDC, 0x0D, 0, 0,             \
     /* communication interface */                                                               \
     9, TUSB_DESC_INTERFACE, ITF_NUM_CDC, 0, 1, TUSB_CLASS_CDC, 0x0D, 0, 4,                      \
     /* CDC header */                                                                            \
     5, TUSB_DESC_CS_INTERFACE, 0x00, U16_TO_U8S_LE(0x0110),                                     \
     /* CDC union */                                                                             \
     5, TUSB_DESC_CS_INTERFACE, 0x06, ITF_NUM_CDC, ITF_NUM_CDC_DATA,                             \
     /* Ethernet networking */                                                                   \
     13, TUSB_DESC_CS_INTERFACE, 0x0F, 5, 0, 0, 0, 0, U16_TO_U8S_LE(CFG_TUD_NCM_MAX_SEGMENT_SIZE), \
     U16_TO_U8S_LE(0), 0,                                                                        \
     /* NCM functional */                                                                        \
     6, TUSB_DESC_CS_INTERFACE, 0x1A, U16_TO_U8S_LE(0x0100), 0,                                  \
     /* notification endpoint */                                                                 \
     7, TUSB_DESC_ENDPOINT, EP_NOTIF, TUSB_XFER_INTERRUPT, U16_TO_U8S_LE(64), 50,                \
     /* data interface, no endpoints */                                                          \
     9, TUSB_DESC_INTERFACE, ITF_NUM_CDC_DATA, 0, 0, TUSB_CLASS_CDC_DATA, 0, 0x01, 0,            \
     /* data interface, working setting */                                                       \
     9, TUSB_DESC_INTERFACE, ITF_NUM_CDC_DATA, 1, 2, TUSB_CLASS_CDC_DATA, 0, 0x01, 0,            \
     7, TUSB_DESC_ENDPOINT, EP_DATA_IN, TUSB_XFER_BULK, U16_TO_U8S_LE(bulk_size), 0,             \
     7, TUSB_DESC_ENDPOINT, EP_DATA_OUT, TUSB_XFER_BULK, U16_TO_U8S_LE(bulk_size), 0}

// USB allows bulk packets of up to 64 bytes at full speed and requires 512 at high speed; nothing
// else differs between the two arrays.
const uint8_t desc_fs_configuration[] = CONFIG_DESCRIPTOR(64);
const uint8_t desc_hs_configuration[] = CONFIG_DESCRIPTOR(512);
// One check covers both arrays, as the bulk size takes two bytes whatever its value.
static_assert(sizeof(desc_fs_configuration) == USB_CONFIG_LENGTH, "configuration length");

#define WEBUSB_UUID                                                                              \
    0x38, 0xB6, 0x08, 0x34, 0xA9, 0x09, 0xA0, 0x47, 0x8B, 0xFD, 0xA0, 0x76, 0x88, 0x15, 0xB6, 0x65
#define MSOS20_UUID                                                                              \
    0xDF, 0x60, 0xDD, 0xD8, 0x89, 0x45, 0xC7, 0x4C, 0x9C, 0xD2, 0x65, 0x9D, 0x9E, 0x64, 0x8A, 0x9F

// 5 + 24 + 28 = 57 bytes. Each capability announces a vendor request code that the host later
// sends back as bRequest, which is how it reaches tud_vendor_control_xfer_cb. The length given for
// the Microsoft set has to be that of desc_ms_os_20.
const uint8_t desc_bos[] = {
    /* header */
    5, TUSB_DESC_BOS, U16_TO_U8S_LE(USB_BOS_LENGTH), 2,
    /* WebUSB platform capability */
    24, TUSB_DESC_DEVICE_CAPABILITY, 0x05, 0x00, WEBUSB_UUID, U16_TO_U8S_LE(0x0100),
    USB_VENDOR_REQUEST_WEBUSB, 1,
    /* Microsoft OS 2.0 platform capability */
    28, TUSB_DESC_DEVICE_CAPABILITY, 0x05, 0x00, MSOS20_UUID, U32_TO_U8S_LE(0x06030000),
    U16_TO_U8S_LE(USB_MSOS_SET_LENGTH), USB_VENDOR_REQUEST_MSOS, 0,
};
static_assert(sizeof(desc_bos) == USB_BOS_LENGTH, "BOS length");

// Writes a character as two bytes, low byte first. It fits only values below 256.
#define UTF16_WIDE(c) (c), 0

// The totals are nested, each counting its own header and all that follows: 178 for the set, 168
// for the configuration and 160 for the function. Those 160 are 8 + 20 + 132. WINNCM makes Windows
// load its own NCM driver. The property is a list of strings, hence two terminators at its end: 38
// characters and 2 zeros make the 80 bytes of data.
const uint8_t desc_ms_os_20[] = {
    /* set header: length, type, Windows version, total length */
    U16_TO_U8S_LE(10), U16_TO_U8S_LE(0x0000), U32_TO_U8S_LE(0x06030000),
    U16_TO_U8S_LE(USB_MSOS_SET_LENGTH),
    /* configuration subset header: length, type, configuration, reserved, total */
    U16_TO_U8S_LE(8), U16_TO_U8S_LE(0x0001), 0, 0, U16_TO_U8S_LE(USB_MSOS_SET_LENGTH - 10),
    /* function subset header: length, type, first interface, reserved, total */
    U16_TO_U8S_LE(8), U16_TO_U8S_LE(0x0002), ITF_NUM_CDC, 0,
    U16_TO_U8S_LE(USB_MSOS_SET_LENGTH - 10 - 8),
    /* compatible id: length, type, compatible id, sub-compatible id */
    U16_TO_U8S_LE(20), U16_TO_U8S_LE(0x0003), 'W', 'I', 'N', 'N', 'C', 'M', 0, 0, /* sub-compatible id */ 0, 0, 0, 0, 0, 0, 0, 0,
    /* registry property: length, type, data type, name length, name, data length, data */
    U16_TO_U8S_LE(132), U16_TO_U8S_LE(0x0004), U16_TO_U8S_LE(0x0007), U16_TO_U8S_LE(42),
    UTF16_WIDE('D'), UTF16_WIDE('e'), UTF16_WIDE('v'), UTF16_WIDE('i'), UTF16_WIDE('c'),
    UTF16_WIDE('e'), UTF16_WIDE('I'), UTF16_WIDE('n'), UTF16_WIDE('t'), UTF16_WIDE('e'),
    UTF16_WIDE('r'), UTF16_WIDE('f'), UTF16_WIDE('a'), UTF16_WIDE('c'), UTF16_WIDE('e'),
    UTF16_WIDE('G'), UTF16_WIDE('U'), UTF16_WIDE('I'), UTF16_WIDE('D'), UTF16_WIDE('s'),
    UTF16_WIDE(0), U16_TO_U8S_LE(80), UTF16_WIDE('{'), UTF16_WIDE('1'), UTF16_WIDE('2'),
    UTF16_WIDE('3'), UTF16_WIDE('4'), UTF16_WIDE('5'), UTF16_WIDE('6'), UTF16_WIDE('7'),
    UTF16_WIDE('8'), UTF16_WIDE('-'), UTF16_WIDE('0'), UTF16_WIDE('D'), UTF16_WIDE('0'),
    UTF16_WIDE('8'), UTF16_WIDE('-'), UTF16_WIDE('4'), UTF16_WIDE('3'), UTF16_WIDE('F'),
    UTF16_WIDE('D'), UTF16_WIDE('-'), UTF16_WIDE('8'), UTF16_WIDE('B'), UTF16_WIDE('3'),
    UTF16_WIDE('E'), UTF16_WIDE('-'), UTF16_WIDE('1'), UTF16_WIDE('2'), UTF16_WIDE('7'),
    UTF16_WIDE('C'), UTF16_WIDE('A'), UTF16_WIDE('8'), UTF16_WIDE('A'), UTF16_WIDE('F'),
    UTF16_WIDE('F'), UTF16_WIDE('F'), UTF16_WIDE('9'), UTF16_WIDE('D'), UTF16_WIDE('}'),
    UTF16_WIDE(0), UTF16_WIDE(0),
};
static_assert(sizeof(desc_ms_os_20) == USB_MSOS_SET_LENGTH, "MS OS 2.0 set length");

// The position is the string number used in the descriptors, so entries can't be reordered on
// their own. The two null entries are answered in tud_descriptor_string_cb before the table is
// read.
const char* const string_table[] = {
    nullptr, /* 0: language id */
    "Velmora Devices Inc.",
    "ZOLT Bar USB Ethernet",
    "0",
    "Network Interface",
    nullptr, /* 5: the host-side MAC address */
};

// One header unit and the characters. The stack still reads it after the callback has returned, so
// it can't be a local; each string request overwrites the one before.
uint16_t desc_str[USB_DESC_STRING_MAX_CHARS + 1];

/* The WebUSB URL descriptor: length, type, scheme, then the host name and ".local". It must
 * outlive its control transfer, so it is static. */
uint8_t desc_url[3 + USB_NETWORK_HOSTNAME_MAX + 6];

} // namespace

extern "C" {

// Writes text as a string descriptor and answers out, which needs one unit more than the
// characters kept. Longer text is cut without an error. Each byte becomes one UTF-16 unit, so only
// plain ASCII and Latin-1 come out as meant.
uint16_t* usb_descriptor_string_fill(uint16_t* out, const char* text) {
    size_t count = strlen(text);
    if (count > USB_DESC_STRING_MAX_CHARS)
        count = USB_DESC_STRING_MAX_CHARS;
    for (size_t i = 0; i < count; i++)
        out[1 + i] = (uint8_t)text[i];
    // The type is in the high byte and the length in bytes, header included, in the low one. The
    // 12 digits of a MAC address give 2 * 12 + 2 = 26, thus 0x031A.
    out[0] = (uint16_t)((TUSB_DESC_STRING << 8) | (2 * count + 2));
    return out;
}

const uint8_t* tud_descriptor_device_cb(void) {
    return reinterpret_cast<const uint8_t*>(&desc_device);
}

const uint8_t* tud_descriptor_device_qualifier_cb(void) {
    return reinterpret_cast<const uint8_t*>(&desc_qualifier);
}

const uint8_t* tud_descriptor_configuration_cb(uint8_t index) {
    // The device descriptor announces one configuration, so 0 is the only valid index; null makes
    // the stack refuse the request.
    if (index != 0)
        return nullptr;
    return tud_speed_get() == TUSB_SPEED_HIGH ? desc_hs_configuration : desc_fs_configuration;
}

const uint8_t* tud_descriptor_other_speed_configuration_cb(uint8_t index) {
    if (index != 0)
        return nullptr;
    // The reverse of the choice in the callback above; the two have to stay opposite.
    return tud_speed_get() == TUSB_SPEED_HIGH ? desc_fs_configuration : desc_hs_configuration;
}

// The language the host asks for is ignored, so the same text goes out for each.
const uint16_t* tud_descriptor_string_cb(uint8_t index, uint16_t) {
    if (index == 0) {
        // String 0 is the list of languages, here the single entry 0x0409, US English. Header and
        // entry make 4 bytes.
        desc_str[1] = 0x0409;
        desc_str[0] = (uint16_t)((TUSB_DESC_STRING << 8) | 4);
        return desc_str;
    }
    // Has to come before the table lookup, whose entry 5 is null and would go into strlen.
    if (index == 5) {
        const uint8_t* mac = usb_network_settings_get_mac_address();
        static const char hex[] = "0123456789ABCDEF";
        char text[13];
        for (int i = 0; i < 6; i++) {
            // High digit first, in capitals and without separators, as the networking descriptor's
            // MAC string requires: bytes 0x02 and 0xAF become "02AF".
            text[2 * i] = hex[mac[i] >> 4];
            text[2 * i + 1] = hex[mac[i] & 0x0F];
        }
        text[12] = '\0';
        return usb_descriptor_string_fill(desc_str, text);
    }
    if (index >= TU_ARRAY_SIZE(string_table))
        return nullptr;
    return usb_descriptor_string_fill(desc_str, string_table[index]);
}

const uint8_t* tud_descriptor_bos_cb(void) {
    return desc_bos;
}

// Serves the two vendor requests announced in desc_bos. Returning false makes the stack stall the
// request, which is how the host learns that it isn't supported.
bool tud_vendor_control_xfer_cb(uint8_t rhport, uint8_t stage, const tusb_control_request_t* request) {
    // The stack calls again for the data and status stages. The answer is already under way then,
    // so they are just accepted; going on would start the transfer anew.
    if (stage != CONTROL_STAGE_SETUP)
        return true;
    if (request->bmRequestType_bit.type != TUSB_REQ_TYPE_VENDOR)
        return false;
    switch (request->bRequest) {
    case USB_VENDOR_REQUEST_WEBUSB: {
        const char* name = usb_network_settings_get_hostname();
        const size_t name_len = strlen(name);
        // 3 bytes of header and 6 of ".local" make the 9: a name of 7 characters gives 16 bytes.
        // The length bounds the text, so no terminator is stored. The name is read on each
        // request, and it must not exceed USB_NETWORK_HOSTNAME_MAX or the copies below run past
        // desc_url.
        desc_url[0] = (uint8_t)(name_len + 9);
        desc_url[1] = 3; /* URL */
        desc_url[2] = 0; /* "http://" */
        memcpy(desc_url + 3, name, name_len);
        memcpy(desc_url + 3 + name_len, ".local", 6);
        return tud_control_xfer(rhport, request, desc_url, desc_url[0]);
    }
    case USB_VENDOR_REQUEST_MSOS:
        // The vendor code alone doesn't select the descriptor set; the host also names it in
        // wIndex.
        if (request->wIndex != USB_MSOS_DESCRIPTOR_INDEX)
            return false;
        // The stack takes a non-const pointer for both directions, but here it only reads from the
        // array. It sends no more than the length the host asked for, so a host may fetch just the
        // header first.
        return tud_control_xfer(
            rhport, request, const_cast<uint8_t*>(desc_ms_os_20), sizeof(desc_ms_os_20)
        );
    default:
        return false;
    }
}

} // extern "C"
