/* Controller port of the device stack on the simulated high-speed controller: the controller
 * functions map onto its transfer-level interface, and the interrupt handler turns its events
 * into the stack's. The only file of the stack that knows the simulator. */

#include "sim_usb_otg.h"
#include "tusb_dcd.h"

extern "C" {

// Connects the stack's controller interface to the simulated controller, in both directions. Calls
// from the stack go straight to the simulator without the port number, as there is a single
// simulated device; events come back through dcd_int_handler, which passes its port number on to
// the stack.
void dcd_init(uint8_t, const tusb_rhport_init_t*) {
    sim_usb_otg_dev_start();
}

void dcd_int_enable(uint8_t) {
    sim_usb_otg_dev_irq_enable(true);
}

void dcd_int_disable(uint8_t) {
    sim_usb_otg_dev_irq_enable(false);
}

void dcd_int_handler(uint8_t rhport) {
    SimUsbEvent event;
    // Takes events until none is left, so several that gathered behind one interrupt are handled
    // in their order. They are reported with in_isr true, as this runs as the interrupt handler.
    while (sim_usb_otg_dev_next_event(&event)) {
        switch (event.type) {
        case SimUsbEventBusReset:
            dcd_event_bus_reset(
                rhport, event.speed == SimUsbSpeedHigh ? TUSB_SPEED_HIGH : TUSB_SPEED_FULL, true
            );
            break;
        case SimUsbEventDisconnect:
            dcd_event_bus_signal(rhport, DCD_EVENT_UNPLUGGED, true);
            break;
        case SimUsbEventSuspend:
            dcd_event_bus_signal(rhport, DCD_EVENT_SUSPEND, true);
            break;
        case SimUsbEventResume:
            dcd_event_bus_signal(rhport, DCD_EVENT_RESUME, true);
            break;
        case SimUsbEventSetup:
            dcd_event_setup_received(rhport, event.setup, true);
            break;
        case SimUsbEventXferDone:
            dcd_event_xfer_complete(rhport, event.ep_addr, event.len, XFER_RESULT_SUCCESS, true);
            break;
        }
    }
}

void dcd_set_address(uint8_t, uint8_t dev_addr) {
    sim_usb_otg_dev_set_address(dev_addr);
}

void dcd_remote_wakeup(uint8_t) {
    sim_usb_otg_dev_remote_wakeup();
}

bool dcd_edpt_open(uint8_t, const tusb_desc_endpoint_t* desc_ep) {
    // The low two bits of bmAttributes are the transfer type. Bits 0 to 10 of wMaxPacketSize are
    // the packet size; the bits above describe extra high-speed transactions and are cut off, so
    // 0x0200 stays 512.
    sim_usb_otg_dev_ep_open(
        desc_ep->bEndpointAddress, desc_ep->bmAttributes & 3, desc_ep->wMaxPacketSize & 0x7FF
    );
    return true;
}

void dcd_edpt_close_all(uint8_t) {
    sim_usb_otg_dev_ep_close_all();
}

bool dcd_edpt_xfer(uint8_t, uint8_t ep_addr, uint8_t* buffer, uint16_t total_bytes) {
    return sim_usb_otg_dev_xfer(ep_addr, buffer, total_bytes);
}

void dcd_edpt_stall(uint8_t, uint8_t ep_addr) {
    sim_usb_otg_dev_stall(ep_addr, true);
}

void dcd_edpt_clear_stall(uint8_t, uint8_t ep_addr) {
    sim_usb_otg_dev_stall(ep_addr, false);
}

} // extern "C"
