/* The device core: event queue, bus state, enumeration (standard requests) and control
 * transfers, handing class and vendor requests to their owners. */

#include <string.h>

#include <atomic>

#include "tusb.h"
#include "tusb_dcd.h"
#include "tusb_os_custom.h"
#include "usbd_i.h"

#if CFG_TUSB_DEBUG
#define TU_LOG(...) CFG_TUSB_DEBUG_PRINTF(__VA_ARGS__)
#else
// Arguments vanish in this form, so they must not have side effects the code relies on.
#define TU_LOG(...) ((void)0)
#endif

namespace {

#define EP0_OUT 0x00
#define EP0_IN  0x80

// Called once per stage of a control request. Returning false at the setup or data stage stalls
// the request; the result of the ACK stage is ignored.
typedef bool (*ControlCallback)(uint8_t rhport, uint8_t stage, const tusb_control_request_t* request);

// Stage whose completion event is awaited. Idle must stay zero, because clearing ControlState with
// memset is how a transfer is abandoned.
enum ControlPhase : uint8_t {
    ControlPhaseIdle = 0,
    ControlPhaseData,
    ControlPhaseStatus,
};

// The one control transfer in progress. The callback stays null for standard requests answered by
// the core itself, so those finish without any data or ACK call.
struct ControlState {
    tusb_control_request_t request;
    uint8_t* buffer;
    uint16_t data_len;
    ControlPhase phase;
    ControlCallback callback;
};

/* The bus state is read by any thread (and set from the interrupt). */
struct DeviceState {
    std::atomic<bool> inited;
    std::atomic<bool> connected;
    std::atomic<bool> configured;
    std::atomic<bool> suspended;
    std::atomic<tusb_speed_t> speed;
    // The plain fields from here on are changed only during init and by code running under
    // tud_task_ext, so they need no atomics.
    uint8_t rhport;
    uint8_t address;
    uint8_t config_num;
    bool remote_wakeup_en;
    uint32_t ep_halted; /* bit n: OUT n, bit 16+n: IN n */
};

DeviceState dev;
ControlState control;
osal_queue_t event_queue;
/* Answers for the standard requests that need a buffer of our own. */
uint8_t status_reply[2];
uint8_t config_reply[1];
// These buffers live at file scope because a transfer completes through a later event, long after
// the function that filled them has returned.
uint8_t other_speed_config[CFG_TUD_DESC_BUFFER_SIZE];

// Maps an endpoint address to its bit in ep_halted: 0x02 (OUT 2) gives bit 2, 0x81 (IN 1) gives
// bit 17.
uint32_t halt_bit(uint8_t ep_addr) {
    return 1UL << ((ep_addr & 0x0F) + ((ep_addr & TUSB_DIR_IN_MASK) ? 16 : 0));
}

// Refuses the current request. Both directions are stalled so the host sees the refusal whichever
// stage it tries next, and going idle makes a late completion on endpoint 0 fall through without
// effect.
void control_stall(uint8_t rhport) {
    control.phase = ControlPhaseIdle;
    control.callback = nullptr;
    dcd_edpt_stall(rhport, EP0_OUT);
    dcd_edpt_stall(rhport, EP0_IN);
}

// Shared by bus reset and unplug. It leaves connected and speed alone, since the two callers set
// those differently afterwards.
void bus_reset_state(void) {
    // Saved before the flag is cleared so that the unmount callback fires only if a mount came
    // before it. That callback runs last and already sees tud_mounted() as false.
    const bool was_configured = dev.configured.load();
    dev.configured = false;
    dev.suspended = false;
    dev.address = 0;
    dev.config_num = 0;
    dev.remote_wakeup_en = false;
    dev.ep_halted = 0;
    memset(&control, 0, sizeof(control));
    ncmd_reset(dev.rhport);
    if (was_configured)
        tud_umount_cb();
}

// Switches configuration, tearing down the old one first. If the new one is then rejected the
// device is left unconfigured, not returned to its previous configuration.
bool set_configuration(uint8_t rhport, uint8_t config_num) {
    // Selecting the active configuration again keeps the endpoints open and triggers no mount or
    // unmount callback.
    if (config_num == dev.config_num)
        return true;
    if (dev.configured) {
        dcd_edpt_close_all(rhport);
        ncmd_reset(rhport);
        dev.configured = false;
        dev.config_num = 0;
        tud_umount_cb();
    }
    if (config_num == 0)
        return true;
    // Configuration values start at 1 and descriptor indexes at 0, so value 1 fetches index 0. The
    // check below requires the descriptor to carry the same value.
    const uint8_t* desc = tud_descriptor_configuration_cb((uint8_t)(config_num - 1));
    if (desc == nullptr)
        return false;
    const tusb_desc_configuration_t* config =
        reinterpret_cast<const tusb_desc_configuration_t*>(desc);
    if (config->bDescriptorType != TUSB_DESC_CONFIGURATION || config->bConfigurationValue != config_num)
        return false;
    // The class driver gets the range just after the configuration header up to wTotalLength,
    // which spans all interface and endpoint descriptors.
    ncmd_open(rhport, desc + config->bLength, desc + config->wTotalLength);
    dev.config_num = config_num;
    dev.configured = true;
    // Called after the flag is set, so the application can already see the device as mounted from
    // inside the callback.
    tud_mount_cb();
    return true;
}

/* GET_DESCRIPTOR: the descriptor and its length, or false (stall). */
bool get_descriptor(uint8_t rhport, const tusb_control_request_t* request) {
    // The high byte of wValue is the descriptor type and the low byte its index: 0x0302 asks for
    // string 2.
    const uint8_t type = TU_U16_HIGH(request->wValue);
    const uint8_t index = TU_U16_LOW(request->wValue);
    const uint8_t* desc = nullptr;
    uint16_t len = 0;
    switch (type) {
    case TUSB_DESC_DEVICE:
        desc = tud_descriptor_device_cb();
        // Single descriptors carry their own length in byte 0. Configuration and BOS sets use the
        // 16-bit total at bytes 2 and 3 instead, because byte 0 covers only their header.
        if (desc)
            len = desc[0];
        break;
    case TUSB_DESC_CONFIGURATION:
        desc = tud_descriptor_configuration_cb(index);
        if (desc)
            len = reinterpret_cast<const tusb_desc_configuration_t*>(desc)->wTotalLength;
        break;
    case TUSB_DESC_OTHER_SPEED_CONFIG: {
        const uint8_t* other = tud_descriptor_other_speed_configuration_cb(index);
        if (other == nullptr)
            break;
        len = reinterpret_cast<const tusb_desc_configuration_t*>(other)->wTotalLength;
        if (len > sizeof(other_speed_config))
            len = sizeof(other_speed_config);
        // Copied because the type byte has to be changed, and the application's descriptor is
        // const. The length is clipped to the buffer first.
        memcpy(other_speed_config, other, len);
        other_speed_config[1] = TUSB_DESC_OTHER_SPEED_CONFIG;
        desc = other_speed_config;
        break;
    }
    case TUSB_DESC_DEVICE_QUALIFIER:
        desc = tud_descriptor_device_qualifier_cb();
        if (desc)
            len = desc[0];
        break;
    case TUSB_DESC_STRING: {
        const uint16_t* str = tud_descriptor_string_cb(index, request->wIndex);
        if (str) {
            desc = reinterpret_cast<const uint8_t*>(str);
            len = desc[0];
        }
        break;
    }
    case TUSB_DESC_BOS:
        desc = tud_descriptor_bos_cb();
        if (desc)
            len = (uint16_t)(desc[2] | desc[3] << 8);
        break;
    default:
        break;
    }
    if (desc == nullptr)
        return false;
    // The full length is passed on; tud_control_xfer trims it to what the host asked for. The cast
    // is harmless for IN requests, which only read the buffer.
    return tud_control_xfer(rhport, request, const_cast<uint8_t*>(desc), len);
}

bool standard_device_request(uint8_t rhport, const tusb_control_request_t* request) {
    switch (request->bRequest) {
    case TUSB_REQ_GET_DESCRIPTOR:
        return request->bmRequestType_bit.direction == TUSB_DIR_IN &&
               get_descriptor(rhport, request);
    case TUSB_REQ_SET_ADDRESS:
        // USB addresses are seven bits wide, so anything above 127 is refused.
        if (request->wValue > 127)
            return false;
        dev.address = (uint8_t)request->wValue;
        dcd_set_address(rhport, dev.address);
        return tud_control_status(rhport, request);
    case TUSB_REQ_GET_CONFIGURATION:
        config_reply[0] = dev.config_num;
        return tud_control_xfer(rhport, request, config_reply, 1);
    case TUSB_REQ_SET_CONFIGURATION:
        if (!set_configuration(rhport, TU_U16_LOW(request->wValue)))
            return false;
        return tud_control_status(rhport, request);
    case TUSB_REQ_GET_STATUS: {
        const uint8_t* config = tud_descriptor_configuration_cb(0);
        // Byte 7 of the configuration descriptor is bmAttributes, and 0x40 is its self-powered
        // bit. In the reply, bit 0 is self-powered and bit 1 is remote wakeup, so both together
        // give 3.
        const bool self_powered = config && (config[7] & 0x40);
        status_reply[0] = (uint8_t)((self_powered ? 1 : 0) | (dev.remote_wakeup_en ? 2 : 0));
        status_reply[1] = 0;
        return tud_control_xfer(rhport, request, status_reply, 2);
    }
    case TUSB_REQ_SET_FEATURE:
    case TUSB_REQ_CLEAR_FEATURE:
        // Remote wakeup is the one device feature supported; any other selector stalls.
        if (request->wValue != TUSB_REQ_FEATURE_REMOTE_WAKEUP)
            return false;
        dev.remote_wakeup_en = request->bRequest == TUSB_REQ_SET_FEATURE;
        return tud_control_status(rhport, request);
    default:
        return false;
    }
}

// Handles halt status and halt changes for an endpoint. ep_halted records what the host has set
// here, and GET_STATUS answers from that record instead of asking the controller.
bool standard_endpoint_request(uint8_t rhport, const tusb_control_request_t* request) {
    const uint8_t ep_addr = TU_U16_LOW(request->wIndex);
    switch (request->bRequest) {
    case TUSB_REQ_GET_STATUS:
        status_reply[0] = (dev.ep_halted & halt_bit(ep_addr)) ? 1 : 0;
        status_reply[1] = 0;
        return tud_control_xfer(rhport, request, status_reply, 2);
    case TUSB_REQ_SET_FEATURE:
    case TUSB_REQ_CLEAR_FEATURE:
        if (request->wValue != TUSB_REQ_FEATURE_EDPT_HALT)
            return false;
        // A halt change aimed at endpoint 0 is acknowledged but changes nothing, which keeps the
        // control pipe usable.
        if ((ep_addr & 0x0F) != 0) {
            if (request->bRequest == TUSB_REQ_SET_FEATURE) {
                dev.ep_halted |= halt_bit(ep_addr);
                dcd_edpt_stall(rhport, ep_addr);
            } else {
                dev.ep_halted &= ~halt_bit(ep_addr);
                dcd_edpt_clear_stall(rhport, ep_addr);
            }
        }
        return tud_control_status(rhport, request);
    default:
        return false;
    }
}

// Starts a new control request, routing it by type and then by recipient. False means nobody
// accepted it, and the caller stalls endpoint 0.
bool process_setup(uint8_t rhport, const tusb_control_request_t* request) {
    // A new setup packet replaces whatever transfer was under way, so its phase and callback are
    // dropped before anything else happens.
    memset(&control, 0, sizeof(control));
    control.request = *request;
    // Receiving a setup packet shows that the bus is active, even if no resume event was seen.
    dev.suspended = false;

    switch (request->bmRequestType_bit.type) {
    case TUSB_REQ_TYPE_VENDOR:
        // Stored before the setup call, because tud_control_xfer leaves the callback untouched and
        // the data and ACK stages look it up later.
        control.callback = tud_vendor_control_xfer_cb;
        return tud_vendor_control_xfer_cb(rhport, CONTROL_STAGE_SETUP, request);
    case TUSB_REQ_TYPE_CLASS:
        // Class requests reach the network driver only when they address one of its interfaces and
        // a configuration is active. The low byte of wIndex is the interface number.
        if (request->bmRequestType_bit.recipient != TUSB_REQ_RCPT_INTERFACE ||
            !dev.configured || !ncmd_owns_interface(TU_U16_LOW(request->wIndex)))
            return false;
        control.callback = ncmd_control_xfer_cb;
        return ncmd_control_xfer_cb(rhport, CONTROL_STAGE_SETUP, request);
    case TUSB_REQ_TYPE_STANDARD:
        break;
    default:
        return false;
    }

    switch (request->bmRequestType_bit.recipient) {
    case TUSB_REQ_RCPT_DEVICE:
        return standard_device_request(rhport, request);
    case TUSB_REQ_RCPT_INTERFACE:
        if (!dev.configured || !ncmd_owns_interface(TU_U16_LOW(request->wIndex)))
            return false;
        if (request->bRequest == TUSB_REQ_GET_STATUS) {
            status_reply[0] = status_reply[1] = 0;
            return tud_control_xfer(rhport, request, status_reply, 2);
        }
        // Interface requests other than GET_STATUS go to the class driver, which follows their
        // later stages just as it does for class requests.
        control.callback = ncmd_control_xfer_cb;
        return ncmd_control_xfer_cb(rhport, CONTROL_STAGE_SETUP, request);
    case TUSB_REQ_RCPT_ENDPOINT:
        return standard_endpoint_request(rhport, request);
    default:
        return false;
    }
}

// Moves the control transfer on when an endpoint 0 transfer ends: data leads to status, and status
// leads to idle plus the ACK call. Completions that don't match the expected phase are ignored.
void control_xfer_complete(uint8_t rhport, uint8_t ep_addr, uint32_t len) {
    const bool dir_in = control.request.bmRequestType_bit.direction == TUSB_DIR_IN;
    // The data stage counts as finished only on the endpoint matching the request's direction:
    // 0x80 for IN, 0x00 for OUT.
    if (control.phase == ControlPhaseData && (ep_addr == EP0_IN) == dir_in) {
        // Only OUT data is shown to the owner here, since that is when the host's bytes have
        // arrived. It happens before the status stage so that a rejection can still be reported as
        // a stall.
        if (!dir_in && control.callback) {
            control.data_len = (uint16_t)len;
            if (!control.callback(rhport, CONTROL_STAGE_DATA, &control.request)) {
                control_stall(rhport);
                return;
            }
        }
        control.phase = ControlPhaseStatus;
        // The status stage runs opposite to the data stage and is empty: after IN data on 0x80, a
        // zero-length OUT on 0x00 closes the request.
        dcd_edpt_xfer(rhport, dir_in ? EP0_OUT : EP0_IN, nullptr, 0);
        return;
    }
    if (control.phase == ControlPhaseStatus) {
        // The callback and request are copied out and the state set idle first, so the ACK handler
        // works on its own copy and finds no transfer pending.
        ControlCallback callback = control.callback;
        const tusb_control_request_t request = control.request;
        control.phase = ControlPhaseIdle;
        control.callback = nullptr;
        if (callback)
            callback(rhport, CONTROL_STAGE_ACK, &request);
    }
}

} // namespace

extern "C" {

// Weak empty defaults let the application define only the notifications it needs.
TU_ATTR_WEAK void tud_mount_cb(void) {}
TU_ATTR_WEAK void tud_umount_cb(void) {}
TU_ATTR_WEAK void tud_suspend_cb(bool) {}
TU_ATTR_WEAK void tud_resume_cb(void) {}

// Brings up the device stack once. A repeat call returns true without changing anything, even if
// it names another port.
bool tusb_rhport_init(uint8_t rhport, const tusb_rhport_init_t* rh_init) {
    if (rh_init == nullptr || rh_init->role != TUSB_ROLE_DEVICE)
        return false;
    if (dev.inited)
        return true;
    dev.connected = false;
    dev.configured = false;
    dev.suspended = false;
    dev.address = 0;
    dev.config_num = 0;
    dev.remote_wakeup_en = false;
    dev.ep_halted = 0;
    dev.rhport = rhport;
    dev.speed = TUSB_SPEED_INVALID;
    // The queue has to exist before the controller's interrupt is enabled, because the event
    // handlers post to it straight away. Each slot holds a whole dcd_event_t.
    event_queue = osal_queue_create(CFG_TUD_TASK_QUEUE_SZ, sizeof(dcd_event_t));
    if (event_queue == nullptr)
        return false;
    ncmd_init();
    dcd_init(rhport, rh_init);
    dcd_int_enable(rhport);
    // Set last, so tud_task_ext does nothing until the queue, class driver and controller have all
    // been set up.
    dev.inited = true;
    TU_LOG("USBD init on port %u\r\n", (unsigned)rhport);
    return true;
}

bool tusb_inited(void) {
    return dev.inited;
}

void tud_int_handler(uint8_t rhport) {
    dcd_int_handler(rhport);
}

bool tud_connected(void) {
    return dev.connected;
}

bool tud_mounted(void) {
    return dev.configured;
}

bool tud_suspended(void) {
    return dev.suspended;
}

tusb_speed_t tud_speed_get(void) {
    return dev.speed;
}

tusb_speed_t usbd_speed(void) {
    return dev.speed;
}

// Entry point for events from interrupt or thread context. It queues them for tud_task_ext, where
// the callbacks and control handling run. When the queue is full the event is dropped, though any
// flag changed below keeps its new value.
void dcd_event_handler(const dcd_event_t* event, bool in_isr) {
    dcd_event_t copy = *event;
    /* Bus state the application polls changes at once, as on the controller. */
    switch (event->event_id) {
    case DCD_EVENT_UNPLUGGED:
        dev.connected = false;
        break;
    case DCD_EVENT_SUSPEND:
        // A suspend counts only while connected, so an idle line on an unplugged port isn't
        // reported as suspended.
        if (dev.connected)
            dev.suspended = true;
        break;
    case DCD_EVENT_RESUME:
        dev.suspended = false;
        break;
    default:
        break;
    }
    if (!osal_queue_send(event_queue, &copy, in_isr))
        TU_LOG("USBD event queue full, event %u dropped\r\n", (unsigned)copy.event_id);
}

void dcd_event_bus_reset(uint8_t rhport, tusb_speed_t speed, bool in_isr) {
    dcd_event_t event;
    memset(&event, 0, sizeof(event));
    event.rhport = rhport;
    event.event_id = DCD_EVENT_BUS_RESET;
    event.bus_reset.speed = speed;
    dcd_event_handler(&event, in_isr);
}

void dcd_event_bus_signal(uint8_t rhport, dcd_eventid_t eid, bool in_isr) {
    dcd_event_t event;
    memset(&event, 0, sizeof(event));
    event.rhport = rhport;
    event.event_id = (uint8_t)eid;
    dcd_event_handler(&event, in_isr);
}

void dcd_event_setup_received(uint8_t rhport, const uint8_t* setup, bool in_isr) {
    dcd_event_t event;
    memset(&event, 0, sizeof(event));
    event.rhport = rhport;
    event.event_id = DCD_EVENT_SETUP_RECEIVED;
    // A setup packet is always 8 bytes. Copying it into the event frees the driver's buffer for
    // the next packet.
    memcpy(&event.setup_received, setup, 8);
    dcd_event_handler(&event, in_isr);
}

void dcd_event_xfer_complete(uint8_t rhport, uint8_t ep_addr, uint32_t xferred_bytes, uint8_t result, bool in_isr) {
    dcd_event_t event;
    memset(&event, 0, sizeof(event));
    event.rhport = rhport;
    event.event_id = DCD_EVENT_XFER_COMPLETE;
    event.xfer_complete.ep_addr = ep_addr;
    event.xfer_complete.result = result;
    event.xfer_complete.len = xferred_bytes;
    dcd_event_handler(&event, in_isr);
}

// Runs func later on the thread that calls tud_task_ext, after events queued earlier. Whatever
// param points to must stay valid until then.
void usbd_defer_func(void (*func)(void*), void* param, bool in_isr) {
    dcd_event_t event;
    memset(&event, 0, sizeof(event));
    event.rhport = dev.rhport;
    event.event_id = USBD_EVENT_FUNC_CALL;
    event.func_call.func = func;
    event.func_call.param = param;
    dcd_event_handler(&event, in_isr);
}

// Starts the data stage, or the status stage when there is nothing to transfer. It returns before
// the transfer ends, so buffer must remain valid until the completion event.
bool tud_control_xfer(uint8_t rhport, const tusb_control_request_t* request, void* buffer, uint16_t len) {
    control.request = *request;
    control.buffer = static_cast<uint8_t*>(buffer);
    // The host's wLength caps the transfer: with a 75-byte configuration and a request for 9, only
    // 9 bytes are sent.
    control.data_len = len < request->wLength ? len : request->wLength;
    if (control.data_len == 0) {
        control.phase = ControlPhaseStatus;
        /* No data stage: the status stage is always IN. */
        return dcd_edpt_xfer(rhport, EP0_IN, nullptr, 0);
    }
    control.phase = ControlPhaseData;
    const bool dir_in = request->bmRequestType_bit.direction == TUSB_DIR_IN;
    return dcd_edpt_xfer(rhport, dir_in ? EP0_IN : EP0_OUT, control.buffer, control.data_len);
}

// Accepts a request without data: the zero length makes tud_control_xfer go directly to the status
// stage.
bool tud_control_status(uint8_t rhport, const tusb_control_request_t* request) {
    return tud_control_xfer(rhport, request, nullptr, 0);
}

// Processes queued events on the calling thread and returns once the queue is empty. Setup
// handling, class transfers and deferred functions all run here, one after another.
void tud_task_ext(uint32_t timeout_ms, bool) {
    if (!dev.inited)
        return;
    uint32_t wait = timeout_ms;
    dcd_event_t event;
    while (osal_queue_receive(event_queue, &event, wait)) {
        // Only the first receive may block. Later ones use a zero timeout, so a call with 10 ms
        // waits at most that long for the first event and then drains the rest.
        wait = 0;
        switch (event.event_id) {
        case DCD_EVENT_BUS_RESET:
            // The old state goes first, so a previously mounted device gets its unmount callback
            // before the new speed is published. A reset is also what marks the device as
            // connected.
            bus_reset_state();
            dev.connected = true;
            dev.speed = event.bus_reset.speed;
            TU_LOG("USBD bus reset, speed %u\r\n", (unsigned)event.bus_reset.speed);
            break;
        case DCD_EVENT_UNPLUGGED:
            bus_reset_state();
            dev.connected = false;
            dev.speed = TUSB_SPEED_INVALID;
            TU_LOG("USBD unplugged\r\n");
            break;
        case DCD_EVENT_SUSPEND:
            // Tested again here because the device may have been unplugged between queuing and
            // processing.
            if (dev.connected)
                tud_suspend_cb(dev.remote_wakeup_en);
            break;
        case DCD_EVENT_RESUME:
            if (dev.connected)
                tud_resume_cb();
            break;
        case DCD_EVENT_SETUP_RECEIVED:
            if (!process_setup(event.rhport, &event.setup_received))
                control_stall(event.rhport);
            break;
        case DCD_EVENT_XFER_COMPLETE: {
            const uint8_t ep = event.xfer_complete.ep_addr;
            // Endpoint number 0 in either direction belongs to control transfers; the rest go to
            // the network class driver, along with the transfer result.
            if ((ep & 0x0F) == 0)
                control_xfer_complete(event.rhport, ep, event.xfer_complete.len);
            else
                ncmd_xfer_cb(
                    event.rhport,
                    ep,
                    (xfer_result_t)event.xfer_complete.result,
                    event.xfer_complete.len
                );
            break;
        }
        case USBD_EVENT_FUNC_CALL:
            if (event.func_call.func)
                event.func_call.func(event.func_call.param);
            break;
        default:
            break;
        }
    }
}

} // extern "C"
