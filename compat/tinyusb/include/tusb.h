#pragma once

/* USB device stack: the subset of the device API the firmware calls (port start, interrupt entry,
 * device task, bus state, control replies, descriptor and vendor callbacks) and the CDC-NCM
 * network class. The configuration header "tusb_config.h" and the operating-system layer
 * "tusb_os_custom.h" come from the firmware. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tusb_config.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TU_ATTR_PACKED __attribute__((packed))
#define TU_ATTR_WEAK   __attribute__((weak))
#define TU_ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#define TU_U16_HIGH(u16) ((uint8_t)(((u16) >> 8) & 0x00ff))
#define TU_U16_LOW(u16)  ((uint8_t)((u16) & 0x00ff))
#define U16_TO_U8S_LE(u16) TU_U16_LOW(u16), TU_U16_HIGH(u16)
#define U32_TO_U8S_LE(u32) \
    ((uint8_t)(u32)), ((uint8_t)((u32) >> 8)), ((uint8_t)((u32) >> 16)), ((uint8_t)((u32) >> 24))

/* ---- Port start ---- */
typedef enum {
    TUSB_ROLE_INVALID = 0,
    TUSB_ROLE_DEVICE = 1,
    TUSB_ROLE_HOST = 2,
} tusb_role_t;

typedef enum {
    TUSB_SPEED_FULL = 0,
    TUSB_SPEED_LOW = 1,
    TUSB_SPEED_HIGH = 2,
    TUSB_SPEED_AUTO = 0xAA,
    TUSB_SPEED_INVALID = 0xFF,
} tusb_speed_t;

typedef struct {
    tusb_role_t role;
    tusb_speed_t speed;
} tusb_rhport_init_t;

/* Starts the stack on root port `rhport`; answers false for a role other than device. */
bool tusb_rhport_init(uint8_t rhport, const tusb_rhport_init_t* rh_init);
bool tusb_inited(void);

/* ---- Standard types ---- */
typedef enum {
    TUSB_DIR_OUT = 0,
    TUSB_DIR_IN = 1,
    TUSB_DIR_IN_MASK = 0x80,
} tusb_dir_t;

typedef enum {
    TUSB_XFER_CONTROL = 0,
    TUSB_XFER_ISOCHRONOUS = 1,
    TUSB_XFER_BULK = 2,
    TUSB_XFER_INTERRUPT = 3,
} tusb_xfer_type_t;

typedef enum {
    TUSB_DESC_DEVICE = 0x01,
    TUSB_DESC_CONFIGURATION = 0x02,
    TUSB_DESC_STRING = 0x03,
    TUSB_DESC_INTERFACE = 0x04,
    TUSB_DESC_ENDPOINT = 0x05,
    TUSB_DESC_DEVICE_QUALIFIER = 0x06,
    TUSB_DESC_OTHER_SPEED_CONFIG = 0x07,
    TUSB_DESC_INTERFACE_ASSOCIATION = 0x0B,
    TUSB_DESC_BOS = 0x0F,
    TUSB_DESC_DEVICE_CAPABILITY = 0x10,
    TUSB_DESC_CS_INTERFACE = 0x24,
} tusb_desc_type_t;

typedef enum {
    TUSB_REQ_GET_STATUS = 0,
    TUSB_REQ_CLEAR_FEATURE = 1,
    TUSB_REQ_SET_FEATURE = 3,
    TUSB_REQ_SET_ADDRESS = 5,
    TUSB_REQ_GET_DESCRIPTOR = 6,
    TUSB_REQ_SET_DESCRIPTOR = 7,
    TUSB_REQ_GET_CONFIGURATION = 8,
    TUSB_REQ_SET_CONFIGURATION = 9,
    TUSB_REQ_GET_INTERFACE = 10,
    TUSB_REQ_SET_INTERFACE = 11,
    TUSB_REQ_SYNCH_FRAME = 12,
} tusb_request_code_t;

typedef enum {
    TUSB_REQ_FEATURE_EDPT_HALT = 0,
    TUSB_REQ_FEATURE_REMOTE_WAKEUP = 1,
    TUSB_REQ_FEATURE_TEST_MODE = 2,
} tusb_request_feature_selector_t;

typedef enum {
    TUSB_REQ_TYPE_STANDARD = 0,
    TUSB_REQ_TYPE_CLASS = 1,
    TUSB_REQ_TYPE_VENDOR = 2,
    TUSB_REQ_TYPE_INVALID = 3,
} tusb_request_type_t;

typedef enum {
    TUSB_REQ_RCPT_DEVICE = 0,
    TUSB_REQ_RCPT_INTERFACE = 1,
    TUSB_REQ_RCPT_ENDPOINT = 2,
    TUSB_REQ_RCPT_OTHER = 3,
} tusb_request_recipient_t;

typedef enum {
    TUSB_CLASS_CDC = 0x02,
    TUSB_CLASS_CDC_DATA = 0x0A,
    TUSB_CLASS_MISC = 0xEF,
} tusb_class_code_t;

typedef enum {
    CONTROL_STAGE_IDLE = 0,
    CONTROL_STAGE_SETUP = 1,
    CONTROL_STAGE_DATA = 2,
    CONTROL_STAGE_ACK = 3,
} tusb_control_stage_t;

typedef struct TU_ATTR_PACKED {
    union {
        struct TU_ATTR_PACKED {
            uint8_t recipient : 5;
            uint8_t type : 2;
            uint8_t direction : 1;
        } bmRequestType_bit;
        uint8_t bmRequestType;
    };
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
} tusb_control_request_t;

typedef struct TU_ATTR_PACKED {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t bcdUSB;
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    uint8_t bMaxPacketSize0;
    uint16_t idVendor;
    uint16_t idProduct;
    uint16_t bcdDevice;
    uint8_t iManufacturer;
    uint8_t iProduct;
    uint8_t iSerialNumber;
    uint8_t bNumConfigurations;
} tusb_desc_device_t;

typedef struct TU_ATTR_PACKED {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t bcdUSB;
    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    uint8_t bMaxPacketSize0;
    uint8_t bNumConfigurations;
    uint8_t bReserved;
} tusb_desc_device_qualifier_t;

typedef struct TU_ATTR_PACKED {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint16_t wTotalLength;
    uint8_t bNumInterfaces;
    uint8_t bConfigurationValue;
    uint8_t iConfiguration;
    uint8_t bmAttributes;
    uint8_t bMaxPower;
} tusb_desc_configuration_t;

typedef struct TU_ATTR_PACKED {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bInterfaceNumber;
    uint8_t bAlternateSetting;
    uint8_t bNumEndpoints;
    uint8_t bInterfaceClass;
    uint8_t bInterfaceSubClass;
    uint8_t bInterfaceProtocol;
    uint8_t iInterface;
} tusb_desc_interface_t;

typedef struct TU_ATTR_PACKED {
    uint8_t bLength;
    uint8_t bDescriptorType;
    uint8_t bEndpointAddress;
    uint8_t bmAttributes;
    uint16_t wMaxPacketSize;
    uint8_t bInterval;
} tusb_desc_endpoint_t;

/* ---- Device API ---- */
/* The interrupt entry of the port's controller (interrupt context). */
void tud_int_handler(uint8_t rhport);
/* Runs the stack: handles queued events, waiting up to `timeout_ms` for the first (all ones: for
 * ever; 0: not at all). */
void tud_task_ext(uint32_t timeout_ms, bool in_isr);
static inline void tud_task(void) {
    tud_task_ext(UINT32_MAX, false);
}
bool tud_connected(void);
/* Configured by the host. */
bool tud_mounted(void);
bool tud_suspended(void);
tusb_speed_t tud_speed_get(void);

/* Control transfers: the data stage of the current request (`len` bytes, cut to wLength) or, with
 * no data, the status stage. The buffer must stay valid until the transfer completes. */
bool tud_control_xfer(uint8_t rhport, const tusb_control_request_t* request, void* buffer, uint16_t len);
bool tud_control_status(uint8_t rhport, const tusb_control_request_t* request);

/* ---- Callbacks the application supplies ---- */
const uint8_t* tud_descriptor_device_cb(void);
const uint8_t* tud_descriptor_device_qualifier_cb(void);
const uint8_t* tud_descriptor_configuration_cb(uint8_t index);
const uint8_t* tud_descriptor_other_speed_configuration_cb(uint8_t index);
const uint16_t* tud_descriptor_string_cb(uint8_t index, uint16_t langid);
const uint8_t* tud_descriptor_bos_cb(void);
/* Vendor requests, once per stage; answering false stalls the request. */
bool tud_vendor_control_xfer_cb(uint8_t rhport, uint8_t stage, const tusb_control_request_t* request);
/* Optional (weak) bus-state callbacks. */
void tud_mount_cb(void);
void tud_umount_cb(void);
void tud_suspend_cb(bool remote_wakeup_en);
void tud_resume_cb(void);

/* ---- CDC-NCM network class ---- */
/* One received Ethernet frame, valid during the call; the next frame follows only after
 * tud_network_recv_renew. Answer true when the frame was taken. */
bool tud_network_recv_cb(const uint8_t* src, uint16_t size);
/* Asks for the next received frame (from the callback or any thread). */
void tud_network_recv_renew(void);
/* Whether a frame of `size` bytes can be queued for the host now. */
bool tud_network_can_xmit(uint16_t size);
/* Queues one frame: calls tud_network_xmit_cb at once to copy it in. */
void tud_network_xmit(void* ref, uint16_t arg);
/* Copies the frame `ref` into `dst`; answers the bytes copied. */
uint16_t tud_network_xmit_cb(uint8_t* dst, void* ref, uint16_t arg);
/* Optional (weak): the host selected the data interface's working setting. */
void tud_network_init_cb(void);

/* Counters of the class (for diagnostics and tests). */
typedef struct {
    uint32_t ntb_in;        /* NTBs sent to the host */
    uint32_t ntb_out;       /* NTBs received */
    uint32_t ntb_out_bad;   /* NTBs dropped as malformed */
    uint32_t datagrams_in;  /* frames sent */
    uint32_t datagrams_out; /* frames received */
} tud_network_stats_t;
void tud_network_stats_get(tud_network_stats_t* stats);

#ifdef __cplusplus
}
#endif
