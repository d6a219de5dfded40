#pragma once

/* The high-speed USB controller at the level of transfers. The device side is what the USB
 * stack's controller port drives (endpoints armed with buffers, events raised on OTG_HS_IRQn);
 * the host side is what the simulated USB host on the cable does (attach, bus reset, control and
 * bulk transfers, suspend). Bulk and interrupt transfers take their bus time on the fine clock. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    SimUsbSpeedFull = 0,
    SimUsbSpeedHigh = 2,
} SimUsbSpeed;

typedef enum {
    SimUsbEventBusReset = 1,
    SimUsbEventDisconnect,
    SimUsbEventSuspend,
    SimUsbEventResume,
    SimUsbEventSetup,
    SimUsbEventXferDone,
} SimUsbEventType;

typedef struct {
    SimUsbEventType type;
    SimUsbSpeed speed;  /* bus reset */
    uint8_t setup[8];   /* setup */
    uint8_t ep_addr;    /* transfer done */
    uint32_t len;       /* transfer done: bytes moved */
} SimUsbEvent;

/* ---- Device side (the controller port) ---- */
/* The controller is on and pulls up: a host may enumerate. */
void sim_usb_otg_dev_start(void);
void sim_usb_otg_dev_irq_enable(bool enable);
/* Takes the next event (interrupt context); false when none is left. */
bool sim_usb_otg_dev_next_event(SimUsbEvent* event);
void sim_usb_otg_dev_set_address(uint8_t address);
void sim_usb_otg_dev_ep_open(uint8_t ep_addr, uint8_t type, uint16_t max_packet);
void sim_usb_otg_dev_ep_close_all(void);
/* Arms an endpoint: IN sends `len` bytes of `buffer`, OUT receives at most `len` into it. */
bool sim_usb_otg_dev_xfer(uint8_t ep_addr, uint8_t* buffer, uint16_t len);
void sim_usb_otg_dev_stall(uint8_t ep_addr, bool stall);
void sim_usb_otg_dev_remote_wakeup(void);

/* ---- Host side (the USB host on the cable) ---- */
typedef enum {
    SimUsbOk = 0,
    SimUsbStall,
    SimUsbTimeout, /* the device did not take or give data in time (NAKs) */
    SimUsbNoDevice, /* not attached, controller off or suspended */
    SimUsbOverflow, /* more data than the device's buffer */
} SimUsbResult;

/* Connects at `speed` and resets the bus; false while the device's controller is off. */
bool sim_usb_otg_host_attach(SimUsbSpeed speed);
void sim_usb_otg_host_detach(void);
void sim_usb_otg_host_bus_reset(SimUsbSpeed speed);
void sim_usb_otg_host_suspend(void);
void sim_usb_otg_host_resume(void);
bool sim_usb_otg_host_device_started(void);
bool sim_usb_otg_host_attached(void);
bool sim_usb_otg_host_suspended(void);
SimUsbSpeed sim_usb_otg_host_speed(void);
/* Waits (bounded, real time) until the device's controller is on. */
bool sim_usb_otg_host_wait_device(uint32_t max_real_ms);
/* One control transfer: setup, data (IN into `data`, OUT from it; `*len` in: wLength room or
 * bytes to send, out: bytes moved), status. */
SimUsbResult sim_usb_otg_host_control(const uint8_t setup[8], uint8_t* data, uint16_t* len, uint32_t timeout_ms);
/* One bulk or interrupt OUT transfer of `len` bytes. */
SimUsbResult sim_usb_otg_host_out(uint8_t ep_addr, const uint8_t* data, uint32_t len, uint32_t timeout_ms);
/* One bulk or interrupt IN transfer of at most `max` bytes. */
SimUsbResult sim_usb_otg_host_in(uint8_t ep_addr, uint8_t* data, uint32_t max, uint32_t* len, uint32_t timeout_ms);

#ifdef __cplusplus
}
#endif
