#pragma once

/* The device-controller interface between the stack and a controller port: what the stack asks
 * of the controller, and the events the controller's interrupt handler reports back. */

#include "tusb.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    XFER_RESULT_SUCCESS = 0,
    XFER_RESULT_FAILED = 1,
    XFER_RESULT_STALLED = 2,
} xfer_result_t;

typedef enum {
    DCD_EVENT_INVALID = 0,
    DCD_EVENT_BUS_RESET,
    DCD_EVENT_UNPLUGGED,
    DCD_EVENT_SOF,
    DCD_EVENT_SUSPEND,
    DCD_EVENT_RESUME,
    DCD_EVENT_SETUP_RECEIVED,
    DCD_EVENT_XFER_COMPLETE,
    USBD_EVENT_FUNC_CALL,
} dcd_eventid_t;

/* One queued event: 12 bytes on the chip, pointer-wide here for the deferred call. */
typedef struct {
    uint8_t rhport;
    uint8_t event_id;
    union {
        struct {
            tusb_speed_t speed;
        } bus_reset;
        tusb_control_request_t setup_received;
        struct {
            uint8_t ep_addr;
            uint8_t result;
            uint32_t len;
        } xfer_complete;
        struct {
            void (*func)(void*);
            void* param;
        } func_call;
    };
} dcd_event_t;

/* Controller functions (the port implements them). */
void dcd_init(uint8_t rhport, const tusb_rhport_init_t* rh_init);
void dcd_int_handler(uint8_t rhport);
void dcd_int_enable(uint8_t rhport);
void dcd_int_disable(uint8_t rhport);
void dcd_set_address(uint8_t rhport, uint8_t dev_addr);
void dcd_remote_wakeup(uint8_t rhport);
bool dcd_edpt_open(uint8_t rhport, const tusb_desc_endpoint_t* desc_ep);
void dcd_edpt_close_all(uint8_t rhport);
/* Starts a transfer of `total_bytes` (IN: from `buffer`; OUT: into it, at most that many). */
bool dcd_edpt_xfer(uint8_t rhport, uint8_t ep_addr, uint8_t* buffer, uint16_t total_bytes);
void dcd_edpt_stall(uint8_t rhport, uint8_t ep_addr);
void dcd_edpt_clear_stall(uint8_t rhport, uint8_t ep_addr);

/* Events into the stack (from the controller's interrupt, or with in_isr false from a thread). */
void dcd_event_handler(const dcd_event_t* event, bool in_isr);
void dcd_event_bus_reset(uint8_t rhport, tusb_speed_t speed, bool in_isr);
void dcd_event_bus_signal(uint8_t rhport, dcd_eventid_t eid, bool in_isr);
void dcd_event_setup_received(uint8_t rhport, const uint8_t* setup, bool in_isr);
void dcd_event_xfer_complete(uint8_t rhport, uint8_t ep_addr, uint32_t xferred_bytes, uint8_t result, bool in_isr);

#ifdef __cplusplus
}
#endif
