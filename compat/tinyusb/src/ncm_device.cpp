/* The CDC-NCM network class: the communication interface's requests and notifications, NTB16
 * blocks in from the host (one frame at a time to the application) and out to it (frames packed
 * into a ring of blocks, each sent as soon as the IN endpoint is free). */

#include <string.h>

#include <atomic>

#include "ncm_ntb.h"
#include "tusb.h"
#include "tusb_dcd.h"
#include "tusb_os_custom.h"
#include "usbd_i.h"

namespace {

// Carries Ethernet frames between the USB host and the application in NTB16 blocks, with its state
// in the single NcmState `ncm`. ncmd_open picks the interfaces and endpoints out of the
// configuration descriptor, but frames flow only once the host selects setting 1 of the data
// interface and select_data_alt starts both directions. A received block goes from rx_arm through
// ncmd_xfer_cb to rx_deliver, which pauses after a frame until tud_network_recv_renew. Outgoing
// frames are packed by tud_network_xmit and started by tx_kick, either there or when the previous
// block completes.
enum : uint8_t {
    NCM_SET_ETHERNET_MULTICAST_FILTERS = 0x40,
    NCM_SET_ETHERNET_POWER_FILTER = 0x41,
    NCM_SET_ETHERNET_PACKET_FILTER = 0x43,
    NCM_GET_ETHERNET_STATISTIC = 0x44,
    NCM_GET_NTB_PARAMETERS = 0x80,
    NCM_GET_NET_ADDRESS = 0x81,
    NCM_SET_NET_ADDRESS = 0x82,
    NCM_GET_NTB_FORMAT = 0x83,
    NCM_SET_NTB_FORMAT = 0x84,
    NCM_GET_NTB_INPUT_SIZE = 0x85,
    NCM_SET_NTB_INPUT_SIZE = 0x86,
    NCM_GET_MAX_DATAGRAM_SIZE = 0x87,
    NCM_SET_MAX_DATAGRAM_SIZE = 0x88,
    NCM_GET_CRC_MODE = 0x89,
    NCM_SET_CRC_MODE = 0x8A,
};

enum : uint8_t {
    NCM_NOTIFY_NETWORK_CONNECTION = 0x00,
    NCM_NOTIFY_CONNECTION_SPEED_CHANGE = 0x2A,
};

#define NCM_SUBCLASS       0x0D
#define NCM_DATA_PROTOCOL  0x01
#define NTB_ALIGN          4
#define NTB_MAX_DATAGRAMS  CFG_TUD_NCM_IN_MAX_DATAGRAMS
/* The NDP sits right behind the header with room for every datagram and the terminator. */
#define NTB_NDP_OFFSET     NCM_NTH16_LENGTH
// 8 bytes of NDP header and 4 per entry: for 10 datagrams and the terminator that is 8 + 4 * 11 =
// 52.
#define NTB_NDP_SPACE      (8 + 4 * (NTB_MAX_DATAGRAMS + 1))
// With 10 datagrams the first frame starts at 12 + 52 = 64. The whole table is reserved even if
// the block ends up with one frame, because frames are copied in before their number is known.
#define NTB_FIRST_DATAGRAM ((NTB_NDP_OFFSET + NTB_NDP_SPACE + NTB_ALIGN - 1) & ~(NTB_ALIGN - 1))
#define NTB_MIN_INPUT_SIZE 2048
/* Blocks from the host: the next one is received while the last one's frames are handed over. */
#define NTB_OUT_BLOCKS     2

// Sent to the host byte for byte, so field order and packing are part of the protocol: 2 + 2 + 4 +
// 8 + 4 + 8 = 28 bytes.
struct TU_ATTR_PACKED NtbParameters {
    uint16_t wLength;
    uint16_t bmNtbFormatsSupported;
    uint32_t dwNtbInMaxSize;
    uint16_t wNdpInDivisor;
    uint16_t wNdpInPayloadRemainder;
    uint16_t wNdpInAlignment;
    uint16_t wReserved;
    uint32_t dwNtbOutMaxSize;
    uint16_t wNdpOutDivisor;
    uint16_t wNdpOutPayloadRemainder;
    uint16_t wNdpOutAlignment;
    uint16_t wNtbOutMaxDatagrams;
};
static_assert(sizeof(NtbParameters) == 28, "NTB parameter block");

// A slot moves from free through filling, queued and sending back to free. Only a filling slot
// accepts more frames, and only one slot is sending at a time.
enum SlotState : uint8_t {
    SlotFree = 0,
    SlotFilling,
    SlotQueued,
    SlotSending,
};

struct TxSlot {
    SlotState state;
    // Drawn from next_order on queueing. The position in the ring does not tell a block's age, so
    // tx_kick compares this number.
    uint32_t order;
    // Counted from the start of data, header and table included, so a block in use begins at
    // NTB_FIRST_DATAGRAM, not 0.
    uint16_t len;
    uint16_t count;
    ncm_datagram_t datagrams[NTB_MAX_DATAGRAMS];
    alignas(4) uint8_t data[CFG_TUD_NCM_IN_NTB_MAX_SIZE];
};

/* One received block and the datagrams found in it. */
struct RxBlock {
    alignas(4) uint8_t ntb[CFG_TUD_NCM_OUT_NTB_MAX_SIZE];
    ncm_datagram_t datagrams[CFG_TUD_NCM_OUT_MAX_DATAGRAMS];
    int count;
    // Index of the datagram to hand over next; the block is spent when it reaches count.
    int next;
};

struct NcmState {
    uint8_t itf_comm;
    uint8_t itf_data;
    bool have_comm;
    bool have_data;
    uint8_t ep_notif;
    uint8_t ep_in;
    uint8_t ep_out;
    // These point into the descriptor given to ncmd_open, which must stay in memory until
    // ncmd_reset clears them.
    const tusb_desc_endpoint_t* desc_notif;
    const tusb_desc_endpoint_t* desc_in;
    const tusb_desc_endpoint_t* desc_out;
    // Atomic because senders read it before they take tx_mutex.
    std::atomic<uint8_t> alt_data;

    /* Receive: two blocks, one on the endpoint while the other's datagrams are handed over one
     * at a time. Device task only, but for rx_waiting. */
    RxBlock rx[NTB_OUT_BLOCKS];
    int rx_armed;   /* block on the OUT endpoint, or -1 */
    int rx_current; /* block being handed over, or -1 */
    int rx_queued;  /* full block waiting behind it, or -1 */
    std::atomic<bool> rx_waiting; /* a frame is with the application until it renews */
    bool rx_delivering;           /* on the device task inside the delivery loop */
    bool rx_keeping_up;           /* the last frame was renewed inside its callback */

    /* Transmit ring, under tx_mutex. */
    osal_mutex_t tx_mutex;
    TxSlot slots[CFG_TUD_NCM_IN_NTB_N];
    // Slot the next frame is tried in. It may already be queued or sending, and then
    // tud_network_xmit moves on to a free one.
    int fill;
    uint32_t next_order;
    bool in_busy;
    uint16_t sequence;
    // Block size limit set by the host, at most the size of a slot's data; packing goes by this
    // value.
    uint32_t ntb_in_size;

    /* Notifications: the connection, then the speed. */
    uint8_t notify_step;
    alignas(4) uint8_t notify_buf[16];

    // Shared by the control requests, for answers on their way out and for data coming in. It is a
    // member because the buffer has to outlive the call that starts the transfer.
    uint8_t reply[4];
    NtbParameters params;
    tud_network_stats_t stats;
};

NcmState ncm;

void wr16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

void wr32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

// Rounds up to a multiple of 4: 61 gives 64 and 64 stays 64. The result is 16 bits wide, so the
// input must not exceed 65532.
uint16_t align_up(uint32_t v) {
    return (uint16_t)((v + NTB_ALIGN - 1) & ~(uint32_t)(NTB_ALIGN - 1));
}

void rx_reset(void) {
    for (RxBlock& b : ncm.rx)
        b.count = b.next = 0;
    ncm.rx_armed = ncm.rx_current = ncm.rx_queued = -1;
    ncm.rx_keeping_up = false;
}

/* Puts a free block on the OUT endpoint, unless one is there already. */
void rx_arm(uint8_t rhport) {
    if (ncm.rx_armed >= 0)
        return;
    for (int i = 0; i < NTB_OUT_BLOCKS; i++) {
        // The current block may still be read by the application and the queued one has frames to
        // deliver, so neither may be overwritten. If both are taken nothing is armed, which holds
        // the host back.
        if (i == ncm.rx_current || i == ncm.rx_queued)
            continue;
        ncm.rx[i].count = ncm.rx[i].next = 0;
        ncm.rx_armed = i;
        // A refused start clears the mark, otherwise later calls would believe a block is on the
        // endpoint and never try again.
        if (!dcd_edpt_xfer(rhport, ncm.ep_out, ncm.rx[i].ntb, sizeof(ncm.rx[i].ntb)))
            ncm.rx_armed = -1;
        return;
    }
}

/* Hands the pending frames over, one per renewal, block after block. While the application
 * holds a frame no further block is taken from the host; once it has taken one of the current
 * block, the next block may arrive meanwhile, and while it takes each frame inside its callback
 * the next block is asked for as soon as one arrives. Runs on the device task only. */
void rx_deliver(uint8_t rhport) {
    if (ncm.rx_delivering || ncm.alt_data.load() != 1)
        return;
    ncm.rx_delivering = true;
    while (ncm.rx_current >= 0 && !ncm.rx_waiting.load()) {
        RxBlock& block = ncm.rx[ncm.rx_current];
        if (block.next >= block.count) {
            /* Every frame taken: the block is free, the one behind it is next. */
            block.count = block.next = 0;
            // Moves on before rx_arm, which skips the current and the queued block: only now does
            // the spent one count as free. With nothing queued this becomes -1 and ends the loop.
            ncm.rx_current = ncm.rx_queued;
            ncm.rx_queued = -1;
            rx_arm(rhport);
            continue;
        }
        if (block.next > 0)
            rx_arm(rhport);
        const ncm_datagram_t d = block.datagrams[block.next++];
        // Set before the callback, so that a renewal from inside it clears the flag and the loop
        // goes on; set afterwards, it would wipe out that renewal and delivery would stop.
        ncm.rx_waiting = true;
        ncm.stats.datagrams_out++;
        tud_network_recv_cb(block.ntb + d.offset, d.length);
        ncm.rx_keeping_up = !ncm.rx_waiting.load();
    }
    ncm.rx_delivering = false;
}

// The port number travels in the pointer itself, so the null passed by tud_network_recv_renew
// means port 0.
void rx_renew_deferred(void* param) {
    rx_deliver((uint8_t)(uintptr_t)param);
}

// A free slot is judged as an empty block, whatever its old len says. In a filling one the new
// frame starts at the next multiple of 4: with len 161, a frame of 1514 bytes needs 164 + 1514 =
// 1678 bytes.
bool slot_fits(const TxSlot* slot, uint16_t size) {
    if (slot->state == SlotFree)
        return NTB_FIRST_DATAGRAM + (uint32_t)size <= ncm.ntb_in_size;
    if (slot->state != SlotFilling)
        return false;
    return slot->count < NTB_MAX_DATAGRAMS &&
           (uint32_t)align_up(slot->len) + size <= ncm.ntb_in_size;
}

// Searches from the slot after fill and tries fill itself last: with 3 slots and fill 1 the order
// is 2, 0, 1. Answers -1 when none is free; the caller holds tx_mutex.
int free_slot(void) {
    for (int i = 1; i <= CFG_TUD_NCM_IN_NTB_N; i++) {
        const int index = (ncm.fill + i) % CFG_TUD_NCM_IN_NTB_N;
        if (ncm.slots[index].state == SlotFree)
            return index;
    }
    return -1;
}

void slot_queue(TxSlot* slot) {
    slot->state = SlotQueued;
    slot->order = ncm.next_order++;
}

/* Writes the block's header and datagram table. */
void slot_finish(TxSlot* slot) {
    // The sequence number is drawn when the block is about to be sent, so the numbers follow the
    // order of sending.
    ncm_ntb16_finish(slot->data, slot->len, ncm.sequence++, slot->datagrams, slot->count);
}

/* Starts the oldest queued block, or the one being filled, when the endpoint is free. Called with
 * tx_mutex held. */
void tx_kick(uint8_t rhport) {
    // One block at a time is on the endpoint. While it is busy, new frames gather in the filling
    // slot, so packing comes from load alone and an idle link sends a single frame at once,
    // without a timer.
    if (ncm.in_busy || ncm.alt_data.load() != 1)
        return;
    TxSlot* next = nullptr;
    for (TxSlot& s : ncm.slots)
        if (s.state == SlotQueued && (next == nullptr || s.order < next->order))
            next = &s;
    if (next == nullptr) {
        TxSlot* filling = &ncm.slots[ncm.fill];
        // A block without frames is not worth sending; one arises when tud_network_xmit_cb copies
        // nothing.
        if (filling->state != SlotFilling || filling->count == 0)
            return;
        slot_queue(filling);
        next = filling;
    }
    slot_finish(next);
    next->state = SlotSending;
    ncm.in_busy = true;
    // A block that cannot be started is dropped with its frames. No completion would come for it,
    // so leaving in_busy set would stop transmission for good.
    if (!dcd_edpt_xfer(rhport, ncm.ep_in, next->data, next->len)) {
        next->state = SlotFree;
        ncm.in_busy = false;
    }
}

// Forgets every block, sent or not. The caller holds tx_mutex where it exists, and next_order and
// sequence simply count on.
void tx_reset(void) {
    for (TxSlot& s : ncm.slots) {
        s.state = SlotFree;
        s.len = 0;
        s.count = 0;
    }
    ncm.fill = 0;
    ncm.in_busy = false;
}

// Sends the message for the current notify_step, or nothing at step 0. Both messages use
// notify_buf, so the second has to wait for the first to complete; ncmd_xfer_cb then advances the
// step.
void notify_send(uint8_t rhport) {
    uint8_t* n = ncm.notify_buf;
    memset(n, 0, sizeof(ncm.notify_buf));
    // Request type: device to host, class, interface.
    n[0] = 0xA1;
    wr16(n + 4, ncm.itf_comm);
    uint16_t len = 8;
    if (ncm.notify_step == 1) {
        n[1] = NCM_NOTIFY_NETWORK_CONNECTION;
        wr16(n + 2, 1); /* connected */
    } else if (ncm.notify_step == 2) {
        n[1] = NCM_NOTIFY_CONNECTION_SPEED_CHANGE;
        // 8 bytes of data follow the 8-byte header, one 32-bit rate for each direction, hence the
        // length of 16.
        wr16(n + 6, 8);
        const uint32_t bps = usbd_speed() == TUSB_SPEED_HIGH ? 480000000UL : 12000000UL;
        wr32(n + 8, bps);
        wr32(n + 12, bps);
        len = 16;
    } else {
        return;
    }
    dcd_edpt_xfer(rhport, ncm.ep_notif, n, len);
}

bool select_data_alt(uint8_t rhport, uint8_t alt) {
    if (alt > 1)
        return false;
    // Selecting the setting already in force restarts nothing, so blocks under way are kept.
    if (alt == ncm.alt_data.load())
        return true;
    if (alt == 1) {
        if (ncm.desc_in == nullptr || ncm.desc_out == nullptr)
            return false;
        // The endpoints are opened before alt_data becomes 1, because from then on another thread
        // may start a transfer through tud_network_xmit.
        dcd_edpt_open(rhport, ncm.desc_in);
        dcd_edpt_open(rhport, ncm.desc_out);
        osal_mutex_lock(ncm.tx_mutex, OSAL_TIMEOUT_WAIT_FOREVER);
        tx_reset();
        ncm.alt_data = 1;
        osal_mutex_unlock(ncm.tx_mutex);
        ncm.rx_waiting = false;
        rx_reset();
        rx_arm(rhport);
        tud_network_init_cb();
        ncm.notify_step = 1;
        notify_send(rhport);
    } else {
        osal_mutex_lock(ncm.tx_mutex, OSAL_TIMEOUT_WAIT_FOREVER);
        // Cleared under the mutex: a sender that passed its first check earlier meets the test in
        // tx_kick again and starts no transfer.
        ncm.alt_data = 0;
        tx_reset();
        osal_mutex_unlock(ncm.tx_mutex);
        rx_reset();
        ncm.notify_step = 0;
    }
    return true;
}

} // namespace

extern "C" {

TU_ATTR_WEAK void tud_network_init_cb(void) {}

void ncmd_init(void) {
    memset(&ncm.params, 0, sizeof(ncm.params));
    ncm.tx_mutex = osal_mutex_create();
    ncm.params.wLength = sizeof(NtbParameters);
    ncm.params.bmNtbFormatsSupported = 0x01; /* NTB16 */
    ncm.params.dwNtbInMaxSize = CFG_TUD_NCM_IN_NTB_MAX_SIZE;
    ncm.params.wNdpInDivisor = NTB_ALIGN;
    ncm.params.wNdpInAlignment = NTB_ALIGN;
    ncm.params.dwNtbOutMaxSize = CFG_TUD_NCM_OUT_NTB_MAX_SIZE;
    ncm.params.wNdpOutDivisor = NTB_ALIGN;
    ncm.params.wNdpOutAlignment = NTB_ALIGN;
    ncm.params.wNtbOutMaxDatagrams = CFG_TUD_NCM_OUT_MAX_DATAGRAMS;
    ncm.ntb_in_size = CFG_TUD_NCM_IN_NTB_MAX_SIZE;
    memset(&ncm.stats, 0, sizeof(ncm.stats));
}

void ncmd_reset(uint8_t) {
    // The check lets a reset run while there is no mutex yet.
    if (ncm.tx_mutex)
        osal_mutex_lock(ncm.tx_mutex, OSAL_TIMEOUT_WAIT_FOREVER);
    ncm.alt_data = 0;
    tx_reset();
    if (ncm.tx_mutex)
        osal_mutex_unlock(ncm.tx_mutex);
    ncm.have_comm = ncm.have_data = false;
    ncm.desc_notif = ncm.desc_in = ncm.desc_out = nullptr;
    rx_reset();
    ncm.rx_waiting = false;
    ncm.notify_step = 0;
    ncm.ntb_in_size = CFG_TUD_NCM_IN_NTB_MAX_SIZE;
}

// Walks the descriptors up to `end`; an endpoint belongs to the interface descriptor last seen
// before it. Bulk endpoints count only under setting 1 of the data interface.
void ncmd_open(uint8_t rhport, const uint8_t* desc, const uint8_t* end) {
    const tusb_desc_interface_t* current = nullptr;
    // The length byte must cover itself and the type byte and stay within `end`. A length of 0
    // would otherwise keep the loop on the same spot for ever.
    while (desc + 2 <= end && desc[0] >= 2 && desc + desc[0] <= end) {
        if (desc[1] == TUSB_DESC_INTERFACE && desc[0] >= sizeof(tusb_desc_interface_t)) {
            current = reinterpret_cast<const tusb_desc_interface_t*>(desc);
            if (current->bInterfaceClass == TUSB_CLASS_CDC &&
                current->bInterfaceSubClass == NCM_SUBCLASS) {
                ncm.itf_comm = current->bInterfaceNumber;
                ncm.have_comm = true;
            } else if (current->bInterfaceClass == TUSB_CLASS_CDC_DATA &&
                       current->bInterfaceProtocol == NCM_DATA_PROTOCOL) {
                ncm.itf_data = current->bInterfaceNumber;
                ncm.have_data = true;
            }
        } else if (desc[1] == TUSB_DESC_ENDPOINT && current != nullptr &&
                   desc[0] >= sizeof(tusb_desc_endpoint_t)) {
            const tusb_desc_endpoint_t* ep = reinterpret_cast<const tusb_desc_endpoint_t*>(desc);
            if (current->bInterfaceClass == TUSB_CLASS_CDC && (ep->bmAttributes & 3) == TUSB_XFER_INTERRUPT) {
                ncm.desc_notif = ep;
                ncm.ep_notif = ep->bEndpointAddress;
            } else if (current->bInterfaceClass == TUSB_CLASS_CDC_DATA &&
                       current->bAlternateSetting == 1 && (ep->bmAttributes & 3) == TUSB_XFER_BULK) {
                if (ep->bEndpointAddress & TUSB_DIR_IN_MASK) {
                    ncm.desc_in = ep;
                    ncm.ep_in = ep->bEndpointAddress;
                } else {
                    ncm.desc_out = ep;
                    ncm.ep_out = ep->bEndpointAddress;
                }
            }
        }
        desc += desc[0];
    }
    // The bulk pair stays closed until the host selects setting 1; notifications do not depend on
    // that setting.
    if (ncm.desc_notif)
        dcd_edpt_open(rhport, ncm.desc_notif);
}

// The have flags matter because 0 is a valid interface number and also what the fields hold before
// any descriptor is read.
bool ncmd_owns_interface(uint8_t itf) {
    return (ncm.have_comm && itf == ncm.itf_comm) || (ncm.have_data && itf == ncm.itf_data);
}

// Called once per stage of a request. The setup stage starts an answer, a reception or the status
// stage, and received data can be used only in the data stage; false refuses the request.
bool ncmd_control_xfer_cb(uint8_t rhport, uint8_t stage, const tusb_control_request_t* request) {
    const uint8_t itf = TU_U16_LOW(request->wIndex);
    if (request->bmRequestType_bit.type == TUSB_REQ_TYPE_STANDARD) {
        if (stage != CONTROL_STAGE_SETUP)
            return true;
        if (request->bRequest == TUSB_REQ_GET_INTERFACE) {
            ncm.reply[0] = itf == ncm.itf_data ? ncm.alt_data.load() : 0;
            return tud_control_xfer(rhport, request, ncm.reply, 1);
        }
        if (request->bRequest == TUSB_REQ_SET_INTERFACE) {
            const uint8_t alt = TU_U16_LOW(request->wValue);
            if (itf == ncm.itf_data) {
                if (!select_data_alt(rhport, alt))
                    return false;
            } else if (alt != 0) {
                return false;
            }
            return tud_control_status(rhport, request);
        }
        return false;
    }

    if (itf != ncm.itf_comm)
        return false;
    if (stage == CONTROL_STAGE_DATA) {
        if (request->bRequest == NCM_SET_NTB_INPUT_SIZE) {
            // The host's bytes are in reply only now. They are joined low byte first: 00 08 00 00
            // gives 2048, the smallest size accepted.
            const uint32_t size = (uint32_t)ncm.reply[0] | (uint32_t)ncm.reply[1] << 8 |
                                  (uint32_t)ncm.reply[2] << 16 | (uint32_t)ncm.reply[3] << 24;
            if (size < NTB_MIN_INPUT_SIZE || size > CFG_TUD_NCM_IN_NTB_MAX_SIZE)
                return false;
            // Keeps the limit from changing while tud_network_xmit is packing a frame against it.
            osal_mutex_lock(ncm.tx_mutex, OSAL_TIMEOUT_WAIT_FOREVER);
            ncm.ntb_in_size = size;
            osal_mutex_unlock(ncm.tx_mutex);
        }
        return true;
    }
    if (stage != CONTROL_STAGE_SETUP)
        return true;

    switch (request->bRequest) {
    case NCM_GET_NTB_PARAMETERS:
        return tud_control_xfer(rhport, request, &ncm.params, sizeof(ncm.params));
    case NCM_GET_NTB_FORMAT:
        wr16(ncm.reply, 0);
        return tud_control_xfer(rhport, request, ncm.reply, 2);
    case NCM_SET_NTB_FORMAT:
        // Format 0 is NTB16, the only one offered in the parameters, so the request can be
        // confirmed without storing anything.
        return request->wValue == 0 && tud_control_status(rhport, request);
    case NCM_GET_NTB_INPUT_SIZE:
        wr32(ncm.reply, ncm.ntb_in_size);
        return tud_control_xfer(rhport, request, ncm.reply, 4);
    case NCM_SET_NTB_INPUT_SIZE:
        if (request->wLength != 4 && request->wLength != 8)
            return false;
        return tud_control_xfer(rhport, request, ncm.reply, 4);
    case NCM_GET_MAX_DATAGRAM_SIZE:
        wr16(ncm.reply, CFG_TUD_NCM_MAX_SEGMENT_SIZE);
        return tud_control_xfer(rhport, request, ncm.reply, 2);
    case NCM_SET_MAX_DATAGRAM_SIZE:
    case NCM_SET_ETHERNET_PACKET_FILTER:
    case NCM_SET_ETHERNET_MULTICAST_FILTERS:
        // Accepted without effect: data that comes along lands in reply, and the data stage does
        // not look at it.
        if (request->wLength == 0)
            return tud_control_status(rhport, request);
        return tud_control_xfer(rhport, request, ncm.reply, sizeof(ncm.reply));
    case NCM_GET_CRC_MODE:
        wr16(ncm.reply, 0);
        return tud_control_xfer(rhport, request, ncm.reply, 2);
    case NCM_SET_CRC_MODE:
        return request->wValue == 0 && tud_control_status(rhport, request);
    default:
        return false;
    }
}

bool ncmd_xfer_cb(uint8_t rhport, uint8_t ep_addr, xfer_result_t result, uint32_t xferred_bytes) {
    if (ep_addr == ncm.ep_out && ncm.alt_data.load() == 1) {
        const int index = ncm.rx_armed;
        if (index < 0)
            return true;
        // Cleared first, since rx_arm does nothing while a block is marked as armed.
        ncm.rx_armed = -1;
        ncm.stats.ntb_out++;
        RxBlock& block = ncm.rx[index];
        const int n = result == XFER_RESULT_SUCCESS
                          ? ncm_ntb16_parse(
                                block.ntb,
                                xferred_bytes,
                                block.datagrams,
                                CFG_TUD_NCM_OUT_MAX_DATAGRAMS
                            )
                          : -1;
        // A block with no datagrams is valid and not counted as bad, but it has nothing to deliver
        // either, so its buffer goes straight back to the endpoint.
        if (n <= 0) {
            if (n < 0)
                ncm.stats.ntb_out_bad++;
            rx_arm(rhport);
            return true;
        }
        block.count = n;
        block.next = 0;
        // If a block is still being delivered, this one waits behind it. With two blocks the place
        // is free then, as the armed block is neither the current nor the queued one.
        if (ncm.rx_current < 0)
            ncm.rx_current = index;
        else
            ncm.rx_queued = index;
        // Asks for the next block before delivery starts, so the host can send while the
        // application works. If both blocks are full this finds none and does nothing.
        if (ncm.rx_keeping_up)
            rx_arm(rhport);
        rx_deliver(rhport);
        return true;
    }
    if (ep_addr == ncm.ep_in) {
        osal_mutex_lock(ncm.tx_mutex, OSAL_TIMEOUT_WAIT_FOREVER);
        // The completion does not say which block it was, but at most one slot is sending.
        for (TxSlot& s : ncm.slots) {
            if (s.state == SlotSending) {
                ncm.stats.ntb_in++;
                ncm.stats.datagrams_in += s.count;
                s.state = SlotFree;
                s.len = 0;
                s.count = 0;
            }
        }
        ncm.in_busy = false;
        // Frames that gathered during the transfer go out now, without waiting for another
        // tud_network_xmit.
        tx_kick(rhport);
        osal_mutex_unlock(ncm.tx_mutex);
        return true;
    }
    if (ep_addr == ncm.ep_notif) {
        if (ncm.notify_step == 1) {
            ncm.notify_step = 2;
            notify_send(rhport);
        } else {
            ncm.notify_step = 0;
        }
        return true;
    }
    return false;
}

void tud_network_recv_renew(void) {
    // Cleared before the deferral, as rx_deliver does nothing while the flag is set.
    ncm.rx_waiting = false;
    /* From inside the callback the delivery loop goes on by itself; from elsewhere it is resumed
     * on the device task. */
    if (!ncm.rx_delivering)
        usbd_defer_func(rx_renew_deferred, nullptr, false);
}

// The answer holds only until another thread queues a frame, because the mutex is released on
// return.
bool tud_network_can_xmit(uint16_t size) {
    if (ncm.alt_data.load() != 1 || !tud_mounted())
        return false;
    osal_mutex_lock(ncm.tx_mutex, OSAL_TIMEOUT_WAIT_FOREVER);
    bool ok = slot_fits(&ncm.slots[ncm.fill], size);
    if (!ok) {
        // The current block may be full while another slot is free; tud_network_xmit would switch
        // to that one, so it counts as room here.
        const int f = free_slot();
        ok = f >= 0 && NTB_FIRST_DATAGRAM + (uint32_t)size <= ncm.ntb_in_size;
    }
    osal_mutex_unlock(ncm.tx_mutex);
    return ok;
}

void tud_network_xmit(void* ref, uint16_t arg) {
    if (ncm.alt_data.load() != 1)
        return;
    osal_mutex_lock(ncm.tx_mutex, OSAL_TIMEOUT_WAIT_FOREVER);
    const uint8_t rhport = 0;
    TxSlot* slot = &ncm.slots[ncm.fill];
    /* `arg` is the frame's length as the caller checked it; without one, room for the largest. */
    const uint16_t need = arg != 0 && arg <= CFG_TUD_NCM_MAX_SEGMENT_SIZE ? arg
                                                                         : CFG_TUD_NCM_MAX_SEGMENT_SIZE;
    // A block with too little room is closed and queued, and the frame starts a new one. With no
    // free slot the frame is dropped before tud_network_xmit_cb is called, though the closed block
    // stays queued.
    if (!slot_fits(slot, need) || (slot->state != SlotFree && slot->state != SlotFilling)) {
        if (slot->state == SlotFilling && slot->count > 0)
            slot_queue(slot);
        const int f = free_slot();
        if (f < 0) {
            osal_mutex_unlock(ncm.tx_mutex);
            return;
        }
        ncm.fill = f;
        slot = &ncm.slots[f];
    }
    if (slot->state == SlotFree) {
        slot->state = SlotFilling;
        slot->len = NTB_FIRST_DATAGRAM;
        slot->count = 0;
    }
    const uint16_t offset = align_up(slot->len);
    const uint32_t room = ncm.ntb_in_size - offset;
    uint16_t copied = tud_network_xmit_cb(slot->data + offset, ref, arg);
    if (copied > room)
        copied = (uint16_t)room;
    // An answer of 0 adds no table entry and leaves len alone, so the next frame takes the same
    // place.
    if (copied > 0) {
        slot->datagrams[slot->count].offset = offset;
        slot->datagrams[slot->count].length = copied;
        slot->count++;
        slot->len = (uint16_t)(offset + copied);
    }
    // Sends at once if the endpoint is idle; otherwise the frame waits in its block for the
    // completion in ncmd_xfer_cb.
    tx_kick(rhport);
    osal_mutex_unlock(ncm.tx_mutex);
}

void tud_network_stats_get(tud_network_stats_t* stats) {
    *stats = ncm.stats;
}

} // extern "C"
