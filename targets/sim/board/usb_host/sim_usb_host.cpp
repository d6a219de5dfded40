/* The USB host: enumeration, the host-side NCM driver and the two backends. */

#include "sim_usb_host.h"
#include "sim_console.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sim_tap.h>

#include "ncm_ntb.h"
#include "sim_usb_otg.h"
#include "usb_host_i.h"

namespace {

using Bytes = std::vector<uint8_t>;

#define CONTROL_TIMEOUT_MS 2000
#define POLL_MS            100
// 14 bytes of Ethernet header plus 1500 bytes of payload.
#define MAX_SEGMENT        1514
// Bounds the memory used when frames arrive faster than the device takes them.
#define OUT_QUEUE_LIMIT    512

/* Never destroyed: its threads outlive main. */
UsbHostState& host = *new UsbHostState;

/* ---- Control transfers ---- */

SimUsbResult control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, Bytes* data, uint16_t length) {
    // The setup packet carries its 16-bit fields low byte first: reading 9 bytes of configuration
    // descriptor 0 gives 80 06 00 02 00 00 09 00.
    uint8_t setup[8] = {type, request, (uint8_t)value, (uint8_t)(value >> 8), (uint8_t)index,
                        (uint8_t)(index >> 8), (uint8_t)length, (uint8_t)(length >> 8)};
    // Held for the whole transfer, so enumeration and callers of usb_host_control_transfer cannot
    // interleave on endpoint 0.
    std::lock_guard<std::mutex> guard(host.control_mutex);
    // At least one byte, so the buffer pointer is valid for a transfer without a data stage.
    Bytes buffer(length ? length : 1);
    // Bit 7 of the type means device to host. For the other direction at most length bytes are
    // copied, and shorter data is padded with zeros.
    if (!(type & 0x80) && data)
        memcpy(buffer.data(), data->data(), data->size() < length ? data->size() : length);
    uint16_t len = length;
    SimUsbResult r = sim_usb_otg_host_control(setup, buffer.data(), &len, CONTROL_TIMEOUT_MS);
    // The caller's vector shrinks to the bytes received, which is why callers check its size; on
    // failure it keeps its old content.
    if (r == SimUsbOk && (type & 0x80) && data)
        data->assign(buffer.begin(), buffer.begin() + len);
    return r;
}

SimUsbResult get_descriptor(uint8_t type, uint8_t index, uint16_t langid, uint16_t length, Bytes* out) {
    // The type goes in the high byte and the index in the low byte, so string 5 is 0x0305.
    return control(0x80, 6, (uint16_t)(type << 8 | index), langid, out, length);
}

/* Enumerates as a computer does; answers false when the device did not answer. */
bool enumerate() {
    Bytes d;
    // The device still has address 0. Eight bytes are enough here because they reach the endpoint
    // 0 packet size in byte 7; the full 18 are demanded once the address is set.
    if (get_descriptor(1, 0, 0, 64, &d) != SimUsbOk || d.size() < 8)
        return false;
    if (control(0x00, 5, 1, 0, nullptr, 0) != SimUsbOk)
        return false;
    if (get_descriptor(1, 0, 0, 18, &d) != SimUsbOk || d.size() != 18)
        return false;
    Bytes config;
    if (get_descriptor(2, 0, 0, 9, &config) != SimUsbOk || config.size() < 9)
        return false;
    // The 9 byte header holds the total length of the configuration with all its interfaces, so it
    // is read first to size the second request.
    const uint16_t total = (uint16_t)(config[2] | config[3] << 8);
    if (get_descriptor(2, 0, 0, total, &config) != SimUsbOk)
        return false;
    Bytes ignored;
    // Device qualifier and other-speed configuration: a device may refuse them, so the results do
    // not matter.
    get_descriptor(6, 0, 0, 10, &ignored);
    get_descriptor(7, 0, 0, total, &ignored);
    for (uint8_t i = 0; i <= 5; i++) {
        Bytes s;
        // String 0 is the language list and takes no language id. A missing string is skipped and
        // does not fail the enumeration.
        if (get_descriptor(3, i, i ? 0x0409 : 0, 255, &s) != SimUsbOk)
            continue;
        // String 5 holds the MAC as 12 hex digits in UTF-16 after a 2 byte header, hence 24 more
        // bytes. Each digit takes two bytes, so MAC byte 1 comes from offsets 6 and 8.
        if (i == 5 && s.size() >= 2 + 24) {
            for (int b = 0; b < 6; b++) {
                char hex[3] = {(char)s[2 + 4 * b], (char)s[4 + 4 * b], 0};
                host.host_mac[b] = (uint8_t)strtoul(hex, nullptr, 16);
            }
            host.have_mac = true;
        }
    }
    Bytes bos;
    if (get_descriptor(15, 0, 0, 5, &bos) == SimUsbOk && bos.size() == 5) {
        const uint16_t bos_total = (uint16_t)(bos[2] | bos[3] << 8);
        get_descriptor(15, 0, 0, bos_total, &bos);
        control(0xC0, 2, 0, 7, &ignored, 178);   /* the MS OS 2.0 set */
        control(0xC0, 1, 1, 2, &ignored, 255);   /* the WebUSB landing page */
    }

    /* Configure, then the NCM driver's requests and the data interface's working setting. */
    if (control(0x00, 9, 1, 0, nullptr, 0) != SimUsbOk)
        return false;
    Bytes params;
    if (control(0xA1, 0x80, 0, 0, &params, 28) != SimUsbOk || params.size() < 28)
        return false;
    // Little-endian fields of the NTB parameters: the largest block the device accepts at 16 and
    // its datagram limit at 26. bulk_out_thread substitutes defaults when either is zero.
    host.device_out_max = params[16] | params[17] << 8 | params[18] << 16 | (uint32_t)params[19] << 24;
    host.device_out_datagrams = (uint16_t)(params[26] | params[27] << 8);
    const uint32_t in_max = params[4] | params[5] << 8 | params[6] << 16 | (uint32_t)params[7] << 24;
    // The block size is capped to in_buffer and then announced to the device, so that its blocks
    // fit the buffer.
    host.in_size = in_max < sizeof(host.in_buffer) ? in_max : sizeof(host.in_buffer);
    Bytes size = {(uint8_t)host.in_size, (uint8_t)(host.in_size >> 8), (uint8_t)(host.in_size >> 16),
                  (uint8_t)(host.in_size >> 24)};
    control(0x21, 0x86, 0, 0, &size, 4);
    // Selects alternate setting 1 of interface 1, the data interface; in NCM, setting 0 carries no
    // bulk endpoints.
    if (control(0x01, 11, 1, 1, nullptr, 0) != SimUsbOk)
        return false;
    return true;
}

/* ---- Frames ---- */

void deliver_to_backend(const uint8_t* frame, uint16_t len);

void bulk_in_thread() {
    for (;;) {
        // The flag is tested before the lock is taken, so a notification can slip by; the timed
        // wait limits that delay to POLL_MS.
        if (!host.configured.load()) {
            std::unique_lock<std::mutex> lock(host.state_mutex);
            host.state_changed.wait_for(lock, std::chrono::milliseconds(POLL_MS));
            continue;
        }
        uint32_t len = 0;
        SimUsbResult r = sim_usb_otg_host_in(0x82, host.in_buffer, host.in_size, &len, POLL_MS);
        if (r != SimUsbOk) {
            // A timeout only means the device had nothing to send. Other errors may return at
            // once, so a pause keeps the loop from spinning.
            if (r != SimUsbTimeout)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        host.ntbs_in++;
        ncm_datagram_t datagrams[64];
        const int n = ncm_ntb16_parse(host.in_buffer, len, datagrams, 64);
        if (n < 0) {
            host.bad_ntbs_in++;
            continue;
        }
        for (int i = 0; i < n; i++) {
            if (datagrams[i].length > MAX_SEGMENT) {
                /* A host's driver refuses what exceeds wMaxSegmentSize. */
                host.oversize_in++;
                continue;
            }
            host.frames_in++;
            // The frame points into in_buffer, which the next transfer overwrites, so a backend
            // that keeps the data has to copy it.
            deliver_to_backend(host.in_buffer + datagrams[i].offset, datagrams[i].length);
        }
    }
}

void notification_thread() {
    uint8_t buffer[64];
    for (;;) {
        if (!host.configured.load()) {
            std::unique_lock<std::mutex> lock(host.state_mutex);
            host.state_changed.wait_for(lock, std::chrono::milliseconds(POLL_MS));
            continue;
        }
        uint32_t len = 0;
        SimUsbResult r = sim_usb_otg_host_in(0x81, buffer, sizeof(buffer), &len, POLL_MS);
        if (r == SimUsbOk && len >= 8) {
            // Byte 1 is the notification code; 0 is NETWORK_CONNECTION, whose value in byte 2 is
            // nonzero while the link is up.
            if (buffer[1] == 0x00)
                host.link_up = buffer[2] != 0;
            host.notifications++;
        } else if (r != SimUsbTimeout) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

// Stores the low 16 bits of v, low byte first; wr32 relies on the higher bits being dropped.
void wr16(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

void wr32(uint8_t* p, uint32_t v) {
    wr16(p, v);
    wr16(p + 2, v >> 16);
}

/* Packs the queued frames into NTB16s within the device's limits and sends them. */
void bulk_out_thread() {
    Bytes ntb;
    uint16_t sequence = 0;
    for (;;) {
        std::deque<Bytes> batch;
        {
            std::unique_lock<std::mutex> lock(host.out_mutex);
            host.out_ready.wait_for(lock, std::chrono::milliseconds(POLL_MS), [] {
                return !host.out_queue.empty();
            });
            if (host.out_queue.empty())
                continue;
            const uint32_t limit = host.device_out_max ? host.device_out_max : 2048;
            const uint16_t max_count = host.device_out_datagrams ? host.device_out_datagrams : 16;
            // Reserves room for the largest possible table, 88 bytes for 16 datagrams. The real
            // table is sized to the batch later, so this estimate is never below the final block
            // size.
            uint32_t used = 12 + 8 + 4 * (max_count + 1);
            while (!host.out_queue.empty() && batch.size() < max_count) {
                // Each datagram starts on a 4 byte boundary: after 149 bytes the next one begins
                // at 152.
                const uint32_t next = ((used + 3) & ~3u) + (uint32_t)host.out_queue.front().size();
                // The first frame is taken even when it exceeds the limit; otherwise it would stay
                // at the head and block the queue.
                if (!batch.empty() && next > limit)
                    break;
                used = next;
                batch.push_back(std::move(host.out_queue.front()));
                host.out_queue.pop_front();
            }
        }
        // Frames taken from the queue while no device is configured are discarded, not kept for
        // the next attach.
        if (!host.configured.load())
            continue;
        // An 8 byte header, 4 bytes per datagram and a closing zero entry. Two frames give 20
        // bytes, so the first datagram starts at offset 32.
        const uint32_t ndp_len = 8 + 4 * ((uint32_t)batch.size() + 1);
        uint32_t offset = (12 + ndp_len + 3) & ~3u;
        // Zero fill supplies the closing table entry, which the loop below does not write.
        ntb.assign(offset, 0);
        std::vector<std::pair<uint32_t, uint32_t>> table;
        for (const Bytes& frame : batch) {
            offset = (uint32_t)((ntb.size() + 3) & ~(size_t)3);
            ntb.resize(offset, 0);
            ntb.insert(ntb.end(), frame.begin(), frame.end());
            table.push_back({offset, (uint32_t)frame.size()});
        }
        wr32(&ntb[0], NCM_NTH16_SIGNATURE);
        wr16(&ntb[4], 12);
        wr16(&ntb[6], sequence++);
        wr16(&ntb[8], (uint32_t)ntb.size());
        wr16(&ntb[10], 12);
        wr32(&ntb[12], NCM_NDP16_SIGNATURE_NCM0);
        wr16(&ntb[16], ndp_len);
        wr16(&ntb[18], 0);
        for (size_t i = 0; i < table.size(); i++) {
            wr16(&ntb[20 + 4 * i], table[i].first);
            wr16(&ntb[22 + 4 * i], table[i].second);
        }
        /* The device takes a block once it has room; wait for it while attached. */
        for (int tries = 0; tries < 50; tries++) {
            // Each try waits up to 100 ms, so a device that keeps timing out holds this thread for
            // about five seconds before the block is given up.
            SimUsbResult r = sim_usb_otg_host_out(0x02, ntb.data(), (uint32_t)ntb.size(), POLL_MS);
            if (r == SimUsbOk) {
                host.ntbs_out++;
                host.frames_out += (uint32_t)batch.size();
                break;
            }
            if (r != SimUsbTimeout) {
                host.frames_out_dropped += (uint32_t)batch.size();
                break;
            }
        }
    }
}

/* ---- DHCP client of the slirp backend ---- */

uint16_t ip_checksum(const uint8_t* data, size_t len) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2)
        sum += (uint32_t)(data[i] << 8 | data[i + 1]);
    if (len & 1)
        sum += (uint32_t)(data[len - 1] << 8);
    // Carries are added back into the low 16 bits: 0x10001 becomes 0x0002 before the complement.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return (uint16_t)~sum;
}

Bytes dhcp_frame(uint8_t type, uint32_t xid, const uint8_t* requested, const uint8_t* server) {
    // 236 bytes of fixed BOOTP fields plus the 4 byte cookie; the options are appended behind
    // them.
    Bytes dhcp(240, 0);
    dhcp[0] = 1;
    dhcp[1] = 1;
    dhcp[2] = 6;
    // htonl followed by the little-endian store puts the xid in network order on a little-endian
    // machine: 0x5A4F1234 is sent as 5A 4F 12 34.
    wr32(&dhcp[4], htonl(xid));
    memcpy(&dhcp[28], host.host_mac, 6);
    const uint8_t cookie[4] = {99, 130, 83, 99};
    memcpy(&dhcp[236], cookie, 4);
    dhcp.insert(dhcp.end(), {53, 1, type});
    // Requested address and server id are null for a DISCOVER and both given for a REQUEST.
    if (requested) {
        dhcp.insert(dhcp.end(), {50, 4});
        dhcp.insert(dhcp.end(), requested, requested + 4);
    }
    if (server) {
        dhcp.insert(dhcp.end(), {54, 4});
        dhcp.insert(dhcp.end(), server, server + 4);
    }
    dhcp.push_back(255);
    // Padded with zeros after the end option to 300 bytes, the traditional BOOTP minimum, which
    // makes the whole frame 342 bytes.
    dhcp.resize(300, 0);

    Bytes frame(14 + 20 + 8 + dhcp.size(), 0);
    memset(&frame[0], 0xFF, 6);
    memcpy(&frame[6], host.host_mac, 6);
    frame[12] = 0x08;
    uint8_t* ip = &frame[14];
    const uint16_t total = (uint16_t)(20 + 8 + dhcp.size());
    ip[0] = 0x45;
    ip[2] = (uint8_t)(total >> 8);
    ip[3] = (uint8_t)total;
    ip[8] = 64;
    ip[9] = 17;
    memset(&ip[16], 0xFF, 4);
    // Computed while the checksum field itself is still zero, as the algorithm requires.
    const uint16_t sum = ip_checksum(ip, 20);
    ip[10] = (uint8_t)(sum >> 8);
    ip[11] = (uint8_t)sum;
    uint8_t* udp = &frame[34];
    udp[1] = 68;
    udp[3] = 67;
    const uint16_t udp_len = (uint16_t)(8 + dhcp.size());
    udp[4] = (uint8_t)(udp_len >> 8);
    udp[5] = (uint8_t)udp_len;
    memcpy(&frame[42], dhcp.data(), dhcp.size());
    return frame;
}

/* A frame for the DHCP client: a reply to our xid (type, yiaddr, server id). */
bool dhcp_reply_of(const uint8_t* frame, uint16_t len, uint32_t xid, uint8_t* type, uint8_t* yiaddr, uint8_t* server) {
    if (len < 14 + 20 + 8 + 240 || frame[12] != 0x08 || frame[13] != 0x00)
        return false;
    const uint8_t* ip = frame + 14;
    const size_t ihl = (ip[0] & 0x0F) * 4;
    // Checked again with the real header length: an IP header of 24 bytes needs a frame of at
    // least 286 bytes.
    if (ip[9] != 17 || 14 + ihl + 8 + 240 > len)
        return false;
    const uint8_t* udp = ip + ihl;
    if (udp[3] != 68 || udp[2] != 0)
        return false;
    const uint8_t* dhcp = udp + 8;
    uint32_t got_xid;
    memcpy(&got_xid, dhcp + 4, 4);
    if (dhcp[0] != 2 || ntohl(got_xid) != xid)
        return false;
    memcpy(yiaddr, dhcp + 16, 4);
    const uint8_t* end = frame + len;
    *type = 0;
    // Walks code, length, value entries until the end option or the end of the frame. An option
    // whose length runs past the frame stops the walk, with what was found so far kept.
    for (const uint8_t* o = dhcp + 240; o + 1 < end && *o != 255;) {
        if (o + 2 + o[1] > end)
            break;
        if (o[0] == 53 && o[1] == 1)
            *type = o[2];
        if (o[0] == 54 && o[1] == 4)
            memcpy(server, o + 2, 4);
        if (o[0] == 1 && o[1] == 4)
            memcpy(host.lease_mask, o + 2, 4);
        o += 2 + o[1];
    }
    // A reply without a message type is rejected, since type 0 means no reply yet to dhcp_lease.
    return *type != 0;
}

void send_frame(const Bytes& frame) {
    std::lock_guard<std::mutex> guard(host.out_mutex);
    // When the queue is full the new frame is dropped and the older ones stay.
    if (host.out_queue.size() >= OUT_QUEUE_LIMIT) {
        host.frames_out_dropped++;
        return;
    }
    host.out_queue.push_back(frame);
    host.out_ready.notify_one();
}

/* DISCOVER, OFFER, REQUEST, ACK; bounded. */
bool dhcp_lease() {
    const uint32_t xid = 0x5A4F0000u | (uint32_t)(getpid() & 0xFFFF);
    // Stored before dhcp_active is set, because the receiving thread reads the xid once it sees
    // that flag.
    host.dhcp_xid = xid;
    host.dhcp_active = true;
    uint8_t server[4] = {0};
    uint8_t offered[4] = {0};
    bool ok = false;
    // Each attempt waits at most 500 ms for the OFFER and 500 ms for the ACK, so the whole
    // exchange ends after about 20 seconds.
    for (int attempt = 0; attempt < 20 && !ok; attempt++) {
        {
            std::lock_guard<std::mutex> guard(host.dhcp_mutex);
            // Cleared before sending, so a reply left from an earlier attempt cannot satisfy the
            // wait.
            host.dhcp_type = 0;
        }
        send_frame(dhcp_frame(1, xid, nullptr, nullptr));
        std::unique_lock<std::mutex> lock(host.dhcp_mutex);
        if (!host.dhcp_changed.wait_for(lock, std::chrono::milliseconds(500), [] { return host.dhcp_type == 2; }))
            continue;
        memcpy(offered, host.dhcp_yiaddr, 4);
        memcpy(server, host.dhcp_server, 4);
        // Cleared before the REQUEST goes out; an ACK that arrives before the wait begins is still
        // seen by its predicate.
        host.dhcp_type = 0;
        lock.unlock();
        send_frame(dhcp_frame(3, xid, offered, server));
        lock.lock();
        if (host.dhcp_changed.wait_for(lock, std::chrono::milliseconds(500), [] { return host.dhcp_type == 5; })) {
            /* Under dhcp_mutex: the control command reads the lease. */
            memcpy(host.lease, host.dhcp_yiaddr, 4);
            // The device is its own DHCP server, so the server id doubles as its address.
            memcpy(host.device_ip, server, 4);
            ok = true;
        }
    }
    host.dhcp_active = false;
    return ok;
}

/* ---- Backends ---- */

void deliver_to_backend(const uint8_t* frame, uint16_t len) {
    // During the lease exchange every frame ends here: matching replies wake dhcp_lease, and the
    // rest are dropped before reaching a backend.
    if (host.dhcp_active.load()) {
        uint8_t type, yiaddr[4], server[4] = {0};
        if (dhcp_reply_of(frame, len, host.dhcp_xid, &type, yiaddr, server)) {
            std::lock_guard<std::mutex> guard(host.dhcp_mutex);
            host.dhcp_type = type;
            memcpy(host.dhcp_yiaddr, yiaddr, 4);
            memcpy(host.dhcp_server, server, 4);
            host.dhcp_changed.notify_all();
        }
        return;
    }
    if (host.tap_fd >= 0) {
        ssize_t w = write(host.tap_fd, frame, len);
        (void)w;
        return;
    }
    usb_host_slirp_input(frame, len);
}

void tap_frame(const uint8_t* frame, size_t size, void*) {
    if (host.configured.load())
        send_frame(Bytes(frame, frame + size));
}

bool tap_open(const std::string& name, std::string* error) {
    host.tap_fd = sim_tap_open(name, error);
    return host.tap_fd >= 0;
}

/* ---- The host's life ---- */

void set_configured(bool configured) {
    std::lock_guard<std::mutex> guard(host.state_mutex);
    host.configured = configured;
    host.state_changed.notify_all();
}

void main_thread() {
    while (!sim_usb_otg_host_wait_device(1000)) {
    }
    bool backend_ready = false;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(host.state_mutex);
            // A request is taken by setting attached_now, which a detach clears again. It stays
            // set after a failed enumeration, so the thread then sleeps until a new attach
            // request.
            host.state_changed.wait(lock, [] { return host.want_attach && !host.attached_now; });
            host.attached_now = true;
        }
        const SimUsbSpeed speed = host.want_full_speed ? SimUsbSpeedFull : SimUsbSpeedHigh;
        if (!sim_usb_otg_host_attach(speed)) {
            std::lock_guard<std::mutex> guard(host.state_mutex);
            // Gives the request back, so the loop tries again while the attach is still wanted.
            host.attached_now = false;
            continue;
        }
        bool ok = false;
        for (int attempt = 0; attempt < 5 && !ok; attempt++) {
            ok = enumerate();
            if (!ok) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                // The reset returns the device to its default state, so the next attempt can start
                // again at address 0.
                sim_usb_otg_host_bus_reset(speed);
            }
        }
        if (!ok) {
            sim_console_printf("zolt-sim: usb host: the device did not enumerate\n");
            continue;
        }
        // Must precede the backend start: the bulk threads idle until this is set, and the DHCP
        // exchange needs both of them.
        set_configured(true);
        // A started backend is kept across later attaches; a failed lease is tried again at the
        // next one.
        if (!backend_ready) {
            if (host.tap_fd >= 0) {
                /* As a host's NCM driver does: the interface takes the MAC of string 5. */
                sim_tap_configure(host.options.tap_name, host.host_mac, "usb host");
                sim_tap_start_reader(host.tap_fd, tap_frame, nullptr);
                backend_ready = true;
            } else if (dhcp_lease()) {
                backend_ready = usb_host_slirp_start();
            } else {
                sim_console_printf("zolt-sim: usb host: no DHCP lease from the device\n");
            }
        }
    }
}

} // namespace

UsbHostState& usb_host_state() {
    return host;
}

SimUsbResult usb_host_control_transfer(uint8_t type, uint8_t request, uint16_t value, uint16_t index, Bytes* data, uint16_t length) {
    return control(type, request, value, index, data, length);
}

void usb_host_request_attach(bool full_speed) {
    // Detaching first clears attached_now, so main_thread attaches anew even when a device was
    // already attached. It runs before the lock because it takes the same mutex.
    usb_host_request_detach();
    std::lock_guard<std::mutex> guard(host.state_mutex);
    host.want_full_speed = full_speed;
    host.want_attach = true;
    host.state_changed.notify_all();
}

void usb_host_request_detach() {
    {
        std::lock_guard<std::mutex> guard(host.state_mutex);
        host.want_attach = false;
        host.configured = false;
        host.attached_now = false;
        host.state_changed.notify_all();
    }
    sim_usb_otg_host_detach();
}

void usb_host_send_frame(const uint8_t* frame, size_t len) {
    send_frame(Bytes(frame, frame + len));
}

bool sim_usb_forward_parse(const std::string& text, SimUsbForward* out) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    char* end = nullptr;
    const std::string a = text.substr(0, colon), b = text.substr(colon + 1);
    if (a.empty() || b.empty())
        return false;
    const unsigned long h = strtoul(a.c_str(), &end, 10);
    // Characters left after the number reject the text. Host port 0 is accepted while device port
    // 0 is not: 8080:80 yields 8080 and 80.
    if (*end || h > 65535)
        return false;
    const unsigned long d = strtoul(b.c_str(), &end, 10);
    if (*end || d == 0 || d > 65535)
        return false;
    out->host_port = (uint16_t)h;
    out->device_port = (uint16_t)d;
    return true;
}

bool sim_usb_host_start(const SimUsbHostOptions& options, std::string* error) {
    host.options = options;
    if (options.default_forwards) {
        // Placed ahead of the caller's forwards: host port 8080 to device port 80, and 2323 to 23.
        host.options.forwards.insert(host.options.forwards.begin(), {{8080, 80}, {2323, 23}});
    }
    // Opened before the threads start, so a failure returns with none running, and main_thread
    // finds tap_fd already set.
    if (!options.tap_name.empty() && !tap_open(options.tap_name, error))
        return false;
    // Needs no lock because no thread is running yet; main_thread finds the request on its first
    // wait.
    host.want_attach = true; /* attached at start, at high speed */
    std::thread(main_thread).detach();
    std::thread(bulk_in_thread).detach();
    std::thread(bulk_out_thread).detach();
    std::thread(notification_thread).detach();
    return true;
}
