// Messages from the far end of the USB-C cable through the sink's parsers: the interrupt's check
// of which messages get a GoodCRC and the power thread's handling of received messages (source
// capabilities, control and extended messages), with hard resets, receive errors and line
// changes mixed in. The input is a list of records: a kind byte (low 3 bits the event, the next 3
// the received ordered set), a length byte and that many bytes of the received buffer. The
// sink's own source is compiled in, so the harness hands the events to it as its interrupt would,
// on a sink attached on CC1 that never waits for a transmission to end.
#include "../usb_pd.cpp"

#include <core/ruvo.h>

#include <freertos_host.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

PowerUsbPd* g_pd = nullptr;
int g_power;

} // namespace

extern "C" void power_on_usb_pd_update(Power* power, uint32_t voltage_mv, uint32_t current_ma) {
    (void)voltage_mv;
    (void)current_ma;
    if ((void*)power != (void*)&g_power)
        abort();
}

/* The kernel and what the harness sets up once live as long as the process: what they hold at
 * exit is no leak of a run (leaks of a run are still found). */
extern "C" const char* __lsan_default_suppressions() {
    return "leak:LLVMFuzzerInitialize\n";
}

/* A handler that sends twice waits for the first transmission's end, which nothing here reports:
 * time runs 100 times faster so that wait costs a millisecond, while the PPS keep-alive (10 s)
 * still lies far beyond any one input. */
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    host_time_configure(HostTimeModeScaled, 100);
    ruvo_init();
    host_kernel_start_scheduler_async();
    ruvo_record_create("power", &g_power);
    RuvoMessageQueue* queue = nullptr;
    g_pd = power_usb_pd_alloc(&queue);
    g_pd->started = true;
    return 0;
}

/* Runs every queued event, as the power thread's event loop would; the transmitter is free again
 * after each (nothing on the far end answers). */
static void drain(PowerUsbPd* pd) {
    for (int guard = 0; guard < 64 && ruvo_message_queue_get_count(pd->message_queue) > 0; guard++) {
        power_usb_pd_msg_handler(nullptr, pd);
        ruvo_semaphore_release(pd->tx_idle_sem);
    }
}

static void check_caps(PowerUsbPd* pd) {
    PowerUsbPdCapability caps;
    power_usb_pd_get_capabilities(pd, &caps);
    if (caps.cap_number > POWER_USB_PD_CAP_MAX || caps.cap_id_current > 7)
        abort();
    for (size_t i = 0; i < caps.cap_number; i++) {
        const PowerUsbPdCap& cap = caps.cap[i];
        if (cap.pdo_id < 1 || cap.pdo_id > 7 || cap.current_max > 3000 ||
            cap.voltage_min > cap.voltage_max)
            abort();
        if (i > 0 && cap.pdo_id <= caps.cap[i - 1].pdo_id)
            abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PowerUsbPd* pd = g_pd;
    /* Every input starts from an attached sink without a contract. */
    drain(pd);
    pd->cc_line = 1;
    pd->cc_line_level = UCPD_VSTATE_SNK_3A0;
    pd->src_rev_id = PD_REV_30;
    pd->tx_msg_id = 0;
    pd->hrst_count = 0;
    pd->pps_keep_alive = false;
    pd->req_voltage = 5000;
    pd->req_current = 0;
    pd->req_cap_id = 0;
    memset(&pd->caps, 0, sizeof(pd->caps));
    ruvo_timer_stop(pd->pps_keep_alive_timer);

    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t kind = data[at];
        size_t length = data[at + 1];
        at += 2;
        if (length > size - at)
            length = size - at;
        PdMessage msg;
        memset(&msg, 0, sizeof(msg));
        switch (kind & 7U) {
        case 0:
        case 1:
        case 2: {
            /* A received message: what the DMA left in the buffer (at most its size). */
            msg.event = PdEventIdRxDone;
            msg.rx_done.ord_set_type = (uint8_t)((kind >> 3) & 7U);
            memcpy(msg.rx_done.data, data + at, length < PD_RX_SIZE ? length : PD_RX_SIZE);
            const bool good_crc = pd_needs_good_crc(pd, msg.rx_done.ord_set_type, msg.rx_done.data);
            (void)good_crc;
            break;
        }
        case 3:
            msg.event = PdEventIdRxError;
            break;
        case 4:
            msg.event = PdEventIdHrst;
            break;
        case 5:
            msg.event = PdEventIdCCState;
            msg.cc_state.cc1 = length > 0 ? (uint8_t)(data[at] & 3U) : 0;
            msg.cc_state.cc2 = length > 0 ? (uint8_t)((data[at] >> 2) & 3U) : 0;
            break;
        case 6:
            msg.event = PdEventIdPpsKeepAlive;
            break;
        default:
            msg.event = PdEventIdRequest;
            if (length >= 4) {
                msg.request_power.voltage_mv = (uint32_t)(data[at] | (data[at + 1] << 8));
                msg.request_power.current_ma = (uint32_t)(data[at + 2] | (data[at + 3] << 8));
            }
            break;
        }
        at += length;
        if (ruvo_message_queue_put(pd->message_queue, &msg, 0) != RuvoStatusOk)
            abort();
        drain(pd);
        check_caps(pd);
        if (pd->tx_msg_id > 7 || pd->hrst_count > 2)
            abort();
    }
    return 0;
}
