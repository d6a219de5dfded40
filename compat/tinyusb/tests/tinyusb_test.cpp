/* The device stack over a fake controller: the test plays the host's side of each transfer and
 * runs the device task on a kernel thread. */

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include <lwip_test_harness.h>

#include "ncm_ntb.h"
#include "ntb_builder.h"
#include "tusb.h"
#include "tusb_dcd.h"

using lwip_test::run_in_thread;
using namespace ntb_test;

namespace {

// What the stack last asked of one endpoint. dcd_edpt_xfer() arms it, and the test disarms it
// before reporting the transfer complete; `buffer` belongs to the stack and is just borrowed here.
struct FakeEndpoint {
    bool open = false;
    bool armed = false;
    uint8_t* buffer = nullptr;
    uint16_t len = 0;
    bool stalled = false;
};

// Keyed by endpoint address with the direction bit, so 0x02 and 0x82 are separate. Map entries do
// not move, which lets a test keep a FakeEndpoint reference while the stack opens others.
std::map<uint8_t, FakeEndpoint> eps;
uint8_t address = 0;

/* ---- the application's side ---- */

const uint8_t device_desc[18] = {18, 1, 0x10, 0x02, 0xEF, 0x02, 0x01, 64, 0x09, 0x12,
                                 0x42, 0x5A, 0x01, 0x01, 1, 2, 3, 1};

// Just the bulk packet size differs between the speeds, low byte first: 64 becomes 64, 0 and 512
// becomes 0, 2.
#define CONFIG(bulk)                                                                            \
    {9, 2, 94, 0, 2, 1, 0, 0x80, 250, 8, 0x0B, 0, 2, 0x02, 0x0D, 0, 0, 9, 4, 0, 0, 1, 0x02, 0x0D, \
     0, 4, 5, 0x24, 0x00, 0x10, 0x01, 5, 0x24, 0x06, 0, 1, 13, 0x24, 0x0F, 5, 0, 0, 0, 0, 0xEA,    \
     0x05, 0, 0, 0, 6, 0x24, 0x1A, 0x00, 0x01, 0, 7, 5, 0x81, 3, 64, 0, 50, 9, 4, 1, 0, 0, 0x0A,   \
     0, 0x01, 0, 9, 4, 1, 1, 2, 0x0A, 0, 0x01, 0, 7, 5, 0x82, 2, (bulk) & 0xFF, (bulk) >> 8, 0,    \
     7, 5, 0x02, 2, (bulk) & 0xFF, (bulk) >> 8, 0}
const uint8_t config_fs[94] = CONFIG(64);
const uint8_t config_hs[94] = CONFIG(512);
uint16_t string_buf[8];

std::vector<Bytes> received;
/* Whether the OUT endpoint was armed when each frame reached the application. */
std::vector<bool> armed_at_receive;
// When false, the receive callback keeps the frame and the test must call tud_network_recv_renew()
// itself. The value carries over between tests, so a test that depends on it sets it first.
bool renew_inline = true;

} // namespace

extern "C" {

int usb_srv_log(const char*, ...) {
    return 0;
}

const uint8_t* tud_descriptor_device_cb(void) {
    return device_desc;
}
const uint8_t* tud_descriptor_device_qualifier_cb(void) {
    return nullptr;
}
const uint8_t* tud_descriptor_configuration_cb(uint8_t index) {
    return index ? nullptr : (tud_speed_get() == TUSB_SPEED_HIGH ? config_hs : config_fs);
}
// The speeds are swapped here: at high speed the host gets the table with 64-byte bulk packets.
const uint8_t* tud_descriptor_other_speed_configuration_cb(uint8_t index) {
    return index ? nullptr : (tud_speed_get() == TUSB_SPEED_HIGH ? config_fs : config_hs);
}
const uint16_t* tud_descriptor_string_cb(uint8_t index, uint16_t) {
    if (index != 0)
        return nullptr;
    // Low byte first on the wire: length 4, type 3, then the one language, 0x0409.
    string_buf[0] = 0x0304;
    string_buf[1] = 0x0409;
    return string_buf;
}
const uint8_t* tud_descriptor_bos_cb(void) {
    return nullptr;
}
bool tud_vendor_control_xfer_cb(uint8_t, uint8_t, const tusb_control_request_t*) {
    return false;
}

bool tud_network_recv_cb(const uint8_t* src, uint16_t size) {
    received.emplace_back(src, src + size);
    // Noted before the renewal below, which may itself lead to the endpoint being armed.
    armed_at_receive.push_back(eps[0x02].armed);
    if (renew_inline)
        tud_network_recv_renew();
    return true;
}

// `ref` is the pointer given to tud_network_xmit(), so the frame must live until the stack calls
// back for its bytes. The returned length is what was written to `dst`.
uint16_t tud_network_xmit_cb(uint8_t* dst, void* ref, uint16_t arg) {
    const Bytes* frame = static_cast<const Bytes*>(ref);
    memcpy(dst, frame->data(), frame->size());
    return (uint16_t)frame->size();
}

/* ---- the fake controller ---- */

void dcd_init(uint8_t, const tusb_rhport_init_t*) {
    // The control endpoint has no descriptor to open it, and dcd_edpt_xfer() refuses closed
    // endpoints.
    eps[0x00].open = eps[0x80].open = true;
}
void dcd_int_handler(uint8_t) {}
void dcd_int_enable(uint8_t) {}
void dcd_int_disable(uint8_t) {}
void dcd_set_address(uint8_t, uint8_t dev_addr) {
    // Only recorded. The status stage is left to the core: control() reports a stall unless 0x80
    // gets armed.
    address = dev_addr;
}
void dcd_remote_wakeup(uint8_t) {}
bool dcd_edpt_open(uint8_t, const tusb_desc_endpoint_t* desc) {
    eps[desc->bEndpointAddress] = FakeEndpoint();
    eps[desc->bEndpointAddress].open = true;
    return true;
}
void dcd_edpt_close_all(uint8_t) {
    // Endpoint number 0 stays open in both directions, since control transfers must go on working
    // after the others are closed.
    for (auto& [ep, e] : eps)
        if (ep & 0x0F)
            e = FakeEndpoint();
}
bool dcd_edpt_xfer(uint8_t, uint8_t ep_addr, uint8_t* buffer, uint16_t total_bytes) {
    FakeEndpoint& e = eps[ep_addr];
    if (!e.open)
        return false;
    // Nothing moves yet: the test fills or reads `buffer` later and posts the completion.
    e.armed = true;
    e.buffer = buffer;
    e.len = total_bytes;
    return true;
}
void dcd_edpt_stall(uint8_t, uint8_t ep_addr) {
    eps[ep_addr].stalled = true;
    eps[ep_addr].armed = false;
}
void dcd_edpt_clear_stall(uint8_t, uint8_t ep_addr) {
    eps[ep_addr].stalled = false;
}

} // extern "C"

namespace {

void task() {
    // A zero timeout, so the call does not wait for events the test has yet to post.
    tud_task_ext(0, false);
}

/* The host's side of one control transfer; nullopt when the device stalled. */
std::optional<Bytes> control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length, Bytes out = {}) {
    const uint8_t setup[8] = {type, request, (uint8_t)value, (uint8_t)(value >> 8), (uint8_t)index,
                              (uint8_t)(index >> 8), (uint8_t)length, (uint8_t)(length >> 8)};
    // A new setup packet ends an earlier stall; leaving the flags set would make this request look
    // refused too.
    eps[0x00].stalled = eps[0x80].stalled = false;
    eps[0x00].armed = eps[0x80].armed = false;
    dcd_event_setup_received(0, setup, false);
    task();
    Bytes data;
    const bool in = type & 0x80;
    if (length > 0) {
        FakeEndpoint& e = eps[in ? 0x80 : 0x00];
        if (e.stalled || !e.armed)
            return std::nullopt;
        // A reply may be shorter than `length`. It is copied now because the buffer is the stack's
        // again once the completion is processed.
        if (in) {
            data.assign(e.buffer, e.buffer + e.len);
        } else {
            memcpy(e.buffer, out.data(), out.size() < e.len ? out.size() : e.len);
        }
        // Disarmed before task(), which may arm the endpoint anew; clearing it afterwards would
        // erase that.
        e.armed = false;
        dcd_event_xfer_complete(0, in ? 0x80 : 0x00, in ? data.size() : out.size(), XFER_RESULT_SUCCESS, false);
        task();
    }
    // The status stage runs against the data stage, and towards the host when there is no data.
    const uint8_t status = (length > 0 && in) ? 0x00 : 0x80;
    FakeEndpoint& s = eps[status];
    // Data sent to the device can be taken first and refused here, as its value is known only
    // after the data stage.
    if (s.stalled || !s.armed || s.len != 0)
        return std::nullopt;
    s.armed = false;
    dcd_event_xfer_complete(0, status, 0, XFER_RESULT_SUCCESS, false);
    task();
    return data;
}

void start_and_configure(bool working_setting) {
    static bool started = false;
    // The stack is brought up once per process; later tests get their fresh start from the bus
    // reset below.
    if (!started) {
        const tusb_rhport_init_t init = {TUSB_ROLE_DEVICE, TUSB_SPEED_AUTO};
        ASSERT_TRUE(tusb_rhport_init(0, &init));
        started = true;
    }
    dcd_event_bus_reset(0, TUSB_SPEED_HIGH, false);
    task();
    // Enumeration order: address 7, then configuration 1. The working setting, alternate 1 of
    // interface 1, can be chosen only once the device is configured.
    ASSERT_TRUE(control(0x00, 5, 7, 0, 0));
    ASSERT_TRUE(control(0x00, 9, 1, 0, 0));
    if (working_setting) {
        ASSERT_TRUE(control(0x01, 11, 1, 1, 0));
    }
}

/* Completes the armed OUT transfer on 0x02 with `ntb`. */
void host_out(const Bytes& ntb) {
    FakeEndpoint& e = eps[0x02];
    ASSERT_TRUE(e.armed);
    ASSERT_LE(ntb.size(), e.len);
    memcpy(e.buffer, ntb.data(), ntb.size());
    // Cleared before the event is handled, because the stack may arm the endpoint for the next
    // block within task().
    e.armed = false;
    dcd_event_xfer_complete(0, 0x02, ntb.size(), XFER_RESULT_SUCCESS, false);
    task();
}

/* The frames of the block armed on 0x82; completes that transfer. */
std::vector<Bytes> host_in() {
    FakeEndpoint& e = eps[0x82];
    EXPECT_TRUE(e.armed);
    // ASSERT cannot be used in a function that returns a value, so the failed check needs its own
    // exit.
    if (!e.armed)
        return {};
    // Copied before completion, as task() may already put the next block in the same buffer.
    Bytes block(e.buffer, e.buffer + e.len);
    e.armed = false;
    ncm_datagram_t d[16];
    const int n = ncm_ntb16_parse(block.data(), (uint32_t)block.size(), d, 16);
    EXPECT_GE(n, 0);
    std::vector<Bytes> frames;
    for (int i = 0; i < n; i++)
        frames.emplace_back(block.begin() + d[i].offset, block.begin() + d[i].offset + d[i].length);
    dcd_event_xfer_complete(0, 0x82, block.size(), XFER_RESULT_SUCCESS, false);
    task();
    return frames;
}

} // namespace

TEST(UsbDevice, EnumerationAndStandardRequests) {
    run_in_thread([] {
        start_and_configure(false);
        EXPECT_EQ(address, 7);
        EXPECT_TRUE(tud_mounted());
        EXPECT_EQ(tud_speed_get(), TUSB_SPEED_HIGH);
        auto device = control(0x80, 6, 0x0100, 0, 64);
        ASSERT_TRUE(device);
        EXPECT_EQ(*device, Bytes(device_desc, device_desc + 18)); /* cut to its own length */
        auto config = control(0x80, 6, 0x0200, 0, 9);
        ASSERT_TRUE(config);
        EXPECT_EQ(config->size(), 9u); /* cut to wLength */
        auto other = control(0x80, 6, 0x0700, 0, 255);
        ASSERT_TRUE(other);
        ASSERT_EQ(other->size(), 94u);
        // Both tables hold 2 here; the core must send 7, the other-speed type, without touching
        // the constant table.
        EXPECT_EQ((*other)[1], 7);
        // This is the low byte of the last endpoint's packet size; the high-speed table has 0
        // there.
        EXPECT_EQ((*other)[91], 64); /* the full-speed bulk size */
        EXPECT_EQ(control(0x80, 8, 0, 0, 1), Bytes({1}));
        EXPECT_EQ(control(0x80, 0, 0, 0, 2), Bytes({0, 0}));
        EXPECT_TRUE(eps[0x81].open); /* the notification endpoint */

        struct Stalled {
            const char* what;
            uint8_t type, request;
            uint16_t value, index, length;
        };
        // Each refusal must show as a stall in the data or the status stage, which control() turns
        // into nullopt.
        const Stalled stalls[] = {
            {"qualifier the application has not", 0x80, 6, 0x0600, 0, 10},
            {"string without a text", 0x80, 6, 0x0306, 0x0409, 255},
            {"BOS the application has not", 0x80, 6, 0x0F00, 0, 5},
            {"unknown descriptor type", 0x80, 6, 0x2200, 0, 8},
            {"configuration 2", 0x00, 9, 2, 0, 0},
            {"vendor request refused", 0xC0, 1, 0, 0, 8},
            {"class request to a foreign interface", 0xA1, 0x80, 0, 5, 28},
            {"synch frame", 0x82, 12, 0, 0x81, 2},
        };
        for (const Stalled& s : stalls)
            EXPECT_FALSE(control(s.type, s.request, s.value, s.index, s.length)) << s.what;
        /* A stall ends only that request. */
        EXPECT_TRUE(control(0x80, 6, 0x0100, 0, 18));

        EXPECT_TRUE(control(0x00, 9, 0, 0, 0));
        EXPECT_FALSE(tud_mounted());
    });
}

TEST(UsbDevice, SuspendResumeAndUnplug) {
    run_in_thread([] {
        // The working setting is chosen so that the final refusal to transmit comes from the
        // unplug and not from a missing setting.
        start_and_configure(true);
        dcd_event_bus_signal(0, DCD_EVENT_SUSPEND, false);
        task();
        EXPECT_TRUE(tud_suspended());
        dcd_event_bus_signal(0, DCD_EVENT_RESUME, false);
        task();
        EXPECT_FALSE(tud_suspended());
        dcd_event_bus_signal(0, DCD_EVENT_UNPLUGGED, false);
        task();
        EXPECT_FALSE(tud_mounted());
        EXPECT_FALSE(tud_connected());
        EXPECT_FALSE(tud_network_can_xmit(60));
    });
}

TEST(NcmClass, RequestsAndNotifications) {
    run_in_thread([] {
        start_and_configure(false);
        EXPECT_FALSE(tud_network_can_xmit(60)); /* no working setting yet */
        auto params = control(0xA1, 0x80, 0, 0, 28);
        ASSERT_TRUE(params);
        ASSERT_EQ(params->size(), 28u);
        EXPECT_EQ((*params)[0], 28);
        EXPECT_EQ((*params)[2] & 1, 1); /* NTB16 */
        EXPECT_EQ(control(0xA1, 0x83, 0, 0, 2), Bytes({0, 0}));
        EXPECT_EQ(control(0xA1, 0x87, 0, 0, 2), Bytes({0xEA, 0x05}));
        // 0x1000, or 4096 bytes, is accepted and must read back the same; the 16 bytes tried next
        // are too few.
        EXPECT_TRUE(control(0x21, 0x86, 0, 0, 4, {0x00, 0x10, 0, 0}));
        EXPECT_EQ(control(0xA1, 0x85, 0, 0, 4), Bytes({0x00, 0x10, 0, 0}));
        EXPECT_FALSE(control(0x21, 0x86, 0, 0, 4, {0x10, 0, 0, 0})); /* below a frame */
        EXPECT_FALSE(control(0x21, 0x84, 1, 0, 0));                  /* NTB32 */
        EXPECT_TRUE(control(0x21, 0x43, 0x0C, 0, 0));
        EXPECT_FALSE(control(0xA1, 0x44, 0, 0, 4)); /* statistics: none */

        ASSERT_TRUE(control(0x01, 11, 1, 1, 0));
        EXPECT_EQ(control(0x81, 10, 0, 1, 1), Bytes({1}));
        EXPECT_TRUE(eps[0x82].open);
        EXPECT_TRUE(eps[0x02].armed);
        FakeEndpoint& n = eps[0x81];
        ASSERT_TRUE(n.armed);
        EXPECT_EQ(Bytes(n.buffer, n.buffer + n.len), Bytes({0xA1, 0x00, 1, 0, 0, 0, 0, 0}));
        // The notification endpoint carries one message at a time, so the speed message is armed
        // after this first one completes.
        n.armed = false;
        dcd_event_xfer_complete(0, 0x81, 8, XFER_RESULT_SUCCESS, false);
        task();
        ASSERT_TRUE(n.armed);
        // 8 bytes of head and two 32-bit rates; the one at offset 8 is checked against the 480
        // Mbit/s of high speed.
        ASSERT_EQ(n.len, 16);
        EXPECT_EQ(n.buffer[1], 0x2A);
        uint32_t down;
        memcpy(&down, n.buffer + 8, 4);
        EXPECT_EQ(down, 480000000u);
    });
}

TEST(NcmClass, ReceivedBlockGoesOutOneFrameAtATime) {
    run_in_thread([] {
        start_and_configure(true);
        received.clear();
        renew_inline = false;
        const std::vector<Bytes> frames = {frame_of(60, 1), frame_of(1514, 2), frame_of(42, 3)};
        host_out(build_ntb(frames));
        ASSERT_EQ(received.size(), 1u);
        EXPECT_FALSE(eps[0x02].armed); /* held until every frame is taken */
        // Each renewal lets one more frame through, in block order.
        tud_network_recv_renew();
        task();
        ASSERT_EQ(received.size(), 2u);
        // The third frame is then released inside its own callback, which leaves the block empty
        // and lets the endpoint be armed again.
        renew_inline = true;
        tud_network_recv_renew();
        task();
        EXPECT_EQ(received, frames);
        EXPECT_TRUE(eps[0x02].armed);

        /* A malformed block is dropped whole and reception goes on. */
        received.clear();
        Bytes bad = build_ntb({frame_of(60, 4)});
        // The first datagram's length becomes 8192 in an 88-byte block.
        put16(bad, 22, 0x2000);
        host_out(bad);
        EXPECT_TRUE(received.empty());
        EXPECT_TRUE(eps[0x02].armed);
        tud_network_stats_t stats;
        tud_network_stats_get(&stats);
        EXPECT_EQ(stats.ntb_out_bad, 1u);
        host_out(build_ntb({frame_of(70, 5)}));
        EXPECT_EQ(received.size(), 1u);
    });
}

TEST(NcmClass, NextBlockArrivesWhileTheLastOnesFramesAreHandedOver) {
    run_in_thread([] {
        start_and_configure(true);
        received.clear();
        armed_at_receive.clear();
        renew_inline = true;
        const Bytes a = frame_of(60, 1), b0 = frame_of(61, 2), b1 = frame_of(62, 3);
        const Bytes c0 = frame_of(63, 4), c1 = frame_of(64, 5), d0 = frame_of(65, 6);
        /* The first block after the working setting: nothing is asked for until a frame of it
         * is taken. */
        host_out(build_ntb({a}));
        EXPECT_EQ(armed_at_receive, std::vector<bool>({false}));
        ASSERT_TRUE(eps[0x02].armed);
        /* Frames taken inside the callback: the next block is asked for as soon as one lands. */
        host_out(build_ntb({b0, b1}));
        EXPECT_EQ(armed_at_receive, std::vector<bool>({false, true, true}));

        /* A held frame: the block already asked for still lands, but waits behind it, and
         * nothing more is asked for until both are taken. */
        renew_inline = false;
        host_out(build_ntb({c0, c1}));
        ASSERT_EQ(received.size(), 4u);
        // host_out() also checks that the endpoint was armed, though c0 is still held.
        host_out(build_ntb({d0}));
        EXPECT_FALSE(eps[0x02].armed);
        EXPECT_EQ(received.size(), 4u);
        // Releases c0, so c1 is delivered and held in turn; d0 still waits.
        tud_network_recv_renew();
        task();
        EXPECT_EQ(received.size(), 5u);
        renew_inline = true;
        // Releases c1; d0 is then delivered and renewed inline, giving six frames in the order
        // sent.
        tud_network_recv_renew();
        task();
        EXPECT_EQ(received, std::vector<Bytes>({a, b0, b1, c0, c1, d0}));
        EXPECT_TRUE(eps[0x02].armed);
    });
}

TEST(NcmClass, TransmitAggregatesWhileTheEndpointIsBusy) {
    run_in_thread([] {
        start_and_configure(true);
        std::vector<Bytes> frames;
        for (int i = 0; i < 8; i++)
            frames.push_back(frame_of(1514, (uint8_t)i));
        /* A full TCP send window goes in without refusal. */
        for (const Bytes& f : frames) {
            // No transfer completes during this loop, so the class must find room for all eight
            // frames, 12112 bytes, at once.
            ASSERT_TRUE(tud_network_can_xmit((uint16_t)f.size()));
            tud_network_xmit(const_cast<Bytes*>(&f), (uint16_t)f.size());
        }
        std::vector<Bytes> seen;
        int blocks = 0;
        // The limit of 16 ends the loop if the endpoint keeps being armed.
        while (eps[0x82].armed && blocks < 16) {
            for (Bytes& f : host_in())
                seen.push_back(f);
            blocks++;
        }
        EXPECT_EQ(seen, frames);
        EXPECT_LT(blocks, 8); /* several frames per block */

        /* Small frames queued behind a busy endpoint share one block. */
        const std::vector<Bytes> small = {frame_of(60, 9), frame_of(61, 10), frame_of(62, 11)};
        // The endpoint is idle now, so the first frame leaves alone at once; the other two gather
        // in the next block while it is busy.
        for (const Bytes& f : small)
            tud_network_xmit(const_cast<Bytes*>(&f), (uint16_t)f.size());
        EXPECT_EQ(host_in(), std::vector<Bytes>({small[0]}));
        EXPECT_EQ(host_in(), std::vector<Bytes>({small[1], small[2]}));
        EXPECT_FALSE(eps[0x82].armed);
    });
}

LWIP_TEST_MAIN()
