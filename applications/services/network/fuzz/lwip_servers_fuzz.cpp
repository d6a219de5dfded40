/* Raw IPv4 packets from a peer into the device's TCP/IP stack, as an interface driver hands them
 * over (tcpip_input on the TCP/IP thread), with the shell server on port 23 and the web server
 * on port 80 running on their own threads over the stack, all on manual time.
 *
 * The input is a run of packets, each as
 *   length (2 bytes, big-endian, at most 1500) | control (1 byte) | the IPv4 packet
 * control bit 0: leave every checksum as it stands (else the IP header's and, for a packet that
 *                is no fragment, the TCP, UDP or ICMP checksum are set as a peer would);
 *           bit 1: the TCP acknowledgement number counts from the device's initial sequence
 *                number on that connection (the one of its last SYN-ACK to the packet's source
 *                port), so a recorded handshake stays valid whatever the stack chose; 0 then
 *                acknowledges everything the device has sent on it;
 *      bits 2..4: time to let pass after the packet, in steps of 25 ms;
 *      bits 5..7: n > 0 sends a packet that is no fragment, once prepared, as two fragments, the
 *                 first with 8 * n bytes of its payload (when it has more).
 * After the last packet the harness lets a second pass, aborts every connection of the peer,
 * drops half-reassembled packets and waits for the connections' threads to end, so each input
 * starts from a quiet device.
 *
 * Two targets share this file. With FUZZ_PEER_ON_USB the interface is the USB link's (its
 * record names it, the peer holds a pool address): the shell and the API take the peer. Without
 * it the peer is somebody on another network: the shell refuses it and the API answers it only
 * as such a peer. A thread that spins, so that the device no longer settles, and a firmware heap
 * that shrinks from input to input are findings as well as crashes. */

#include "event_loop_test_harness.h"
#include "network_test_hook.h"
#include "storage_test_service.h"

#include <cli/cli_registry.h>
#include <cli_commands.h>
#include <cli_commands_common.h>
#include <cli_socket.h>
#include <network.h>
#include <usb_network.h>
#include <usb_network_settings.h>
#include <web_server.h>

#include "core/check.h"
#include "core/memmgr.h"
#include "core/record.h"
#include "core/thread.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <lwip/inet_chksum.h>
#include <lwip/ip4_frag.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/prot/ip.h>
#include <lwip/prot/ip4.h>
#include <lwip/prot/tcp.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>

#include <task.h>

namespace {

#ifdef FUZZ_PEER_ON_USB
const uint8_t kDevice[4] = {10, 0, 4, 20};
#else
const uint8_t kDevice[4] = {10, 0, 2, 15};
#endif

constexpr size_t kMaxPacket = 1500;
constexpr uint32_t kTickStep = 25;
/* Real time a settle may take before the device counts as spinning. */
constexpr uint32_t kSettleBoundMs = 5000;
/* Heap given up for good over the whole run before it counts as a leak. */
constexpr size_t kLeakBound = 512 * 1024;

struct netif fuzz_netif;
#ifdef FUZZ_PEER_ON_USB
UsbNetwork usb;
#endif

size_t baseline_free = 0;
UBaseType_t baseline_tasks = 0;

/* Never destroyed: the TCP/IP thread outlives the process's exit handlers. */
std::mutex& isn_mutex = *new std::mutex;
std::map<uint16_t, uint32_t>& device_isn = *new std::map<uint16_t, uint32_t>;  /* by the peer's port */
std::map<uint16_t, uint32_t>& device_next = *new std::map<uint16_t, uint32_t>; /* after the device's last byte */

/* The device's packets to the peer: only the sequence numbers are kept. */
err_t capture_output(struct netif*, struct pbuf* p, const ip4_addr_t*) {
    uint8_t head[IP_HLEN + TCP_HLEN];
    const u16_t n = pbuf_copy_partial(p, head, sizeof(head), 0);
    if (n < IP_HLEN || head[9] != IP_PROTO_TCP)
        return ERR_OK;
    const size_t ihl = (size_t)(head[0] & 0x0F) * 4;
    if (ihl != IP_HLEN || n < IP_HLEN + TCP_HLEN)
        return ERR_OK;
    const uint8_t* tcp = head + IP_HLEN;
    const uint16_t port = (uint16_t)(tcp[2] << 8 | tcp[3]);
    const uint32_t seq = (uint32_t)tcp[4] << 24 | (uint32_t)tcp[5] << 16 | (uint32_t)tcp[6] << 8 | tcp[7];
    const size_t data = p->tot_len - IP_HLEN - (size_t)(tcp[12] >> 4) * 4;
    const uint32_t next = seq + (uint32_t)data + ((tcp[13] & TCP_SYN) ? 1 : 0) + ((tcp[13] & TCP_FIN) ? 1 : 0);
    std::lock_guard<std::mutex> guard(isn_mutex);
    if ((tcp[13] & (TCP_SYN | TCP_ACK)) == (TCP_SYN | TCP_ACK)) {
        device_isn[port] = seq;
        device_next[port] = next;
    } else if (device_next.count(port) && (int32_t)(next - device_next[port]) > 0) {
        device_next[port] = next;
    }
    return ERR_OK;
}

err_t fuzz_netif_init(struct netif* n) {
    n->name[0] = 'f';
    n->name[1] = 'z';
    n->mtu = kMaxPacket;
    n->flags = NETIF_FLAG_LINK_UP;
    n->output = capture_output;
    return ERR_OK;
}

void add_interface(void*) {
    ip4_addr_t address, mask, gateway;
    IP4_ADDR(&address, kDevice[0], kDevice[1], kDevice[2], kDevice[3]);
    IP4_ADDR(&mask, 255, 255, 255, 0);
    ip4_addr_set_zero(&gateway);
    netif_add(&fuzz_netif, &address, &mask, &gateway, nullptr, fuzz_netif_init, tcpip_input);
    netif_set_up(&fuzz_netif);
    netif_set_link_up(&fuzz_netif);
#ifdef FUZZ_PEER_ON_USB
    usb.netif = &fuzz_netif;
    usb_network_fill_pool(usb.dhcp_entries, USB_NETWORK_POOL_SIZE, address, mask);
#endif
}

void settle() {
    if (!host_time_settle(kSettleBoundMs)) {
        fprintf(stderr, "the device does not settle: a thread keeps running\n");
        abort();
    }
}

void pass(uint32_t ms) {
    settle();
    host_time_advance(ms);
    settle();
}

void start_device() {
    storage_test::service();
    storage_test::run([] {
        storage_simply_mkdir("/ext/apps_assets");
        storage_simply_mkdir("/ext/apps_assets/web_server");
        storage_simply_mkdir("/ext/apps_assets/web_server/www");
#ifdef FUZZ_PEER_ON_USB
        usb_network_settings_init();
#endif
    });
    storage_test::put("/ext/apps_assets/web_server/www/index.html", "<html>device</html>");

    network_test_start_hook();
    for (int i = 0; i < 2000 && !ruvo_record_exists(RECORD_NETWORK); i++)
        host_time_advance(1);
    if (!ruvo_record_exists(RECORD_NETWORK))
        abort();
    static int loader = 0;
    ruvo_record_create("loader", &loader);
    storage_test::run([] {
        /* The harmless commands of the common set: nothing waits for a service this process
         * does not run. */
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command(registry, "echo", CliCommandFlagParallelSafe, cli_command_echo, nullptr);
        cli_registry_add_command(registry, "free", CliCommandFlagParallelSafe, cli_command_free, nullptr);
        cli_registry_add_command(registry, "uptime", CliCommandFlagParallelSafe, cli_command_uptime, nullptr);
        cli_registry_add_command(registry, "top", CliCommandFlagParallelSafe, cli_command_top, nullptr);
        cli_registry_add_command(registry, "log", CliCommandFlagParallelSafe, cli_command_log, nullptr);
        ruvo_record_create(RECORD_CLI, registry);
        ruvo_check(tcpip_callback(add_interface, nullptr) == ERR_OK);
    });
    settle();
#ifdef FUZZ_PEER_ON_USB
    ruvo_record_create(RECORD_USB_NETWORK, &usb);
#endif
    RuvoThread* shell_hook = ruvo_thread_alloc_ex(
        "Hook thread", 4096,
        [](void*) -> int32_t {
            cli_socket_on_system_start();
            return 0;
        },
        nullptr
    );
    ruvo_thread_start(shell_hook);
    RuvoThread* web = ruvo_thread_alloc_service("WebSrv", 8192, web_srv_start, nullptr);
    ruvo_thread_set_appid(web, "web_server");
    ruvo_thread_start(web);
    pass(200);
    baseline_tasks = uxTaskGetNumberOfTasks();
}

uint16_t read16(const uint8_t* p) {
    return (uint16_t)(p[0] << 8 | p[1]);
}

void write16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

/* Checksums and the relative acknowledgement, on a copy of the packet. */
void prepare(uint8_t* packet, size_t size, uint8_t control) {
    if (size < IP_HLEN || (packet[0] >> 4) != 4)
        return;
    const size_t ihl = (size_t)(packet[0] & 0x0F) * 4;
    if (ihl < IP_HLEN || ihl > size)
        return;
    const bool fragment = (read16(packet + 6) & 0x3FFF) != 0;
    uint8_t* body = packet + ihl;
    const size_t body_size = size - ihl;
    const uint8_t protocol = packet[9];
    if ((control & 2) && !fragment && protocol == IP_PROTO_TCP && body_size >= TCP_HLEN) {
        std::lock_guard<std::mutex> guard(isn_mutex);
        auto it = device_isn.find(read16(body));
        if (it != device_isn.end()) {
            uint32_t ack = (uint32_t)body[8] << 24 | (uint32_t)body[9] << 16 | (uint32_t)body[10] << 8 | body[11];
            ack = ack == 0 ? device_next[it->first] : ack + it->second;
            body[8] = (uint8_t)(ack >> 24);
            body[9] = (uint8_t)(ack >> 16);
            body[10] = (uint8_t)(ack >> 8);
            body[11] = (uint8_t)ack;
        }
    }
    if (control & 1)
        return;
    write16(packet + 10, 0);
    const u16_t header_sum = inet_chksum(packet, (u16_t)ihl);
    memcpy(packet + 10, &header_sum, 2);
    if (fragment)
        return;
    ip_addr_t src, dst;
    IP_ADDR4(&src, packet[12], packet[13], packet[14], packet[15]);
    IP_ADDR4(&dst, packet[16], packet[17], packet[18], packet[19]);
    const u16_t total = (u16_t)body_size;
    size_t at = 0;
    if (protocol == IP_PROTO_TCP && body_size >= TCP_HLEN)
        at = 16;
    else if (protocol == IP_PROTO_UDP && body_size >= 8)
        at = 6;
    else if (protocol == IP_PROTO_ICMP && body_size >= 4)
        at = 2;
    else
        return;
    write16(body + at, 0);
    struct pbuf bare = {};
    bare.payload = body;
    bare.len = bare.tot_len = total;
    bare.type_internal = PBUF_ROM;
    bare.ref = 1;
    u16_t sum;
    if (protocol == IP_PROTO_ICMP)
        sum = inet_chksum(body, total);
    else
        sum = ip_chksum_pseudo(&bare, protocol, total, &src, &dst);
    memcpy(body + at, &sum, 2);
}

void inject(const uint8_t* packet, size_t size) {
    struct pbuf* p = pbuf_alloc(PBUF_RAW, (u16_t)size, PBUF_POOL);
    if (p == nullptr)
        return;
    pbuf_take(p, packet, (u16_t)size);
    if (fuzz_netif.input(p, &fuzz_netif) != ERR_OK)
        pbuf_free(p);
}

/* The packet as two fragments, the first holding `first` bytes of the payload; false when it
 * cannot be split so. */
bool inject_split(const uint8_t* packet, size_t size, size_t first) {
    if (size < IP_HLEN || (packet[0] >> 4) != 4)
        return false;
    const size_t ihl = (size_t)(packet[0] & 0x0F) * 4;
    if (ihl < IP_HLEN || ihl > size || (read16(packet + 6) & 0x3FFF) != 0 || size - ihl <= first)
        return false;
    uint8_t piece[kMaxPacket];
    for (int part = 0; part < 2; part++) {
        const size_t from = part == 0 ? 0 : first;
        const size_t length = part == 0 ? first : size - ihl - first;
        memcpy(piece, packet, ihl);
        memcpy(piece + ihl, packet + ihl + from, length);
        write16(piece + 2, (uint16_t)(ihl + length));
        write16(piece + 6, (uint16_t)((part == 0 ? IP_MF : 0) | (from / 8)));
        write16(piece + 10, 0);
        const u16_t sum = inet_chksum(piece, (u16_t)ihl);
        memcpy(piece + 10, &sum, 2);
        inject(piece, ihl + length);
    }
    return true;
}

bool on_fuzz_net(const ip_addr_t* address) {
    return ip4_addr_netcmp(ip_2_ip4(address), netif_ip4_addr(&fuzz_netif), netif_ip4_netmask(&fuzz_netif));
}

/* Aborts the peer's connections on one of the stack's lists; an abort unlinks the connection,
 * so the walk starts again from the list's head after each. */
void abort_peer_pcbs(struct tcp_pcb* const* list) {
    for (bool again = true; again;) {
        again = false;
        for (struct tcp_pcb* pcb = *list; pcb != nullptr; pcb = pcb->next) {
            if (on_fuzz_net(&pcb->remote_ip)) {
                tcp_abort(pcb);
                again = true;
                break;
            }
        }
    }
}

/* Everything the input left: the peer's connections (TIME_WAIT included) and fragments. */
void forget_the_peer(void*) {
    abort_peer_pcbs(&tcp_active_pcbs);
    abort_peer_pcbs(&tcp_tw_pcbs);
    for (int i = 0; i <= IP_REASS_MAXAGE; i++)
        ip_reass_tmr();
    std::lock_guard<std::mutex> guard(isn_mutex);
    device_isn.clear();
    device_next.clear();
}


} // namespace

/* The device starts once and lives as long as the process: what it holds at exit is no leak of
 * a run (the heap check below watches what the runs give up). */
extern "C" const char* __lsan_default_options() {
    return "detect_leaks=0";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    harness::keep_to_one_cpu();
    storage_test::medium_prefer_ram_folder();
    start_device();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static uint8_t packet[kMaxPacket];
    size_t at = 0;
    while (size - at >= 3) {
        size_t length = read16(data + at);
        const uint8_t control = data[at + 2];
        at += 3;
        if (length > kMaxPacket)
            length = kMaxPacket;
        if (length > size - at)
            length = size - at;
        memcpy(packet, data + at, length);
        at += length;
        prepare(packet, length, control);
        const size_t split = (size_t)(control >> 5) * 8;
        if (length > 0 && (split == 0 || !inject_split(packet, length, split)))
            inject(packet, length);
        pass(1 + ((control >> 2) & 7) * kTickStep);
    }
    pass(500);
    ruvo_check(tcpip_callback(forget_the_peer, nullptr) == ERR_OK);
    /* The connections' threads tear down; a shell that ended drains for a bounded time. */
    for (int i = 0; i < 80 && uxTaskGetNumberOfTasks() > baseline_tasks; i++)
        pass(50);

    const size_t free_now = memmgr_get_free_heap();
    if (baseline_free == 0 || free_now > baseline_free)
        baseline_free = free_now;
    else if (baseline_free - free_now > kLeakBound) {
        fprintf(stderr, "the firmware heap shrank by %zu bytes over the run\n", baseline_free - free_now);
        abort();
    }
    return 0;
}
