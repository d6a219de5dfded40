/* Socket seam over the TCP/IP stack's sockets (the firmware's build). lwip_poll waits on the
 * kernel tick, so manual time drives the library's timers and timeouts. */

#include "mg_sock.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include <lwip/netdb.h>
#include <lwip/pbuf.h>
#include <lwip/tcpip.h>
#include <lwip/udp.h>
/* Last: the socket calls are macros. */
#include <lwip/sockets.h>

namespace {

void set_nonblocking(int fd) {
    lwip_fcntl(fd, F_SETFL, lwip_fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
}

} // namespace

#define MG_SOCK_SEND_FLAGS   0
#define MG_SOCK_HAS_SIN_LEN  1
#define MG_SOCK_HAS_RESOLVER LWIP_DNS
#include "sock_bsd.h"

/* The wake-up channel is a UDP socket on the loopback address. Signalling queues a job on the
 * TCP/IP thread (no socket call and no per-thread set-up on the caller's thread), which sends one
 * datagram to that socket through the stack's raw interface. */
struct mg_sock_wakeup {
    int fd;
    uint16_t port; /* host order */
    struct udp_pcb* pcb;
    std::atomic<bool> pending;
};

namespace {

void wakeup_job(void* arg) {
    mg_sock_wakeup* w = static_cast<mg_sock_wakeup*>(arg);
    struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, 1, PBUF_RAM);
    if (p == nullptr) {
        w->pending = false;
        return;
    }
    static_cast<uint8_t*>(p->payload)[0] = 1;
    ip_addr_t to;
    ip_addr_set_loopback(false, &to);
    if (udp_sendto(w->pcb, p, &to, w->port) != ERR_OK) {
        w->pending = false;
    }
    pbuf_free(p);
}

} // namespace

extern "C" struct mg_sock_wakeup* mg_sock_wakeup_open(int* fd) {
    int s = lwip_socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) {
        return nullptr;
    }
    struct sockaddr_in sin = {};
    sin.sin_len = sizeof(sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = lwip_htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof(sin);
    if (lwip_bind(s, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)) != 0 ||
        lwip_getsockname(s, reinterpret_cast<struct sockaddr*>(&sin), &n) != 0) {
        lwip_close(s);
        return nullptr;
    }
    set_nonblocking(s);
    LOCK_TCPIP_CORE();
    struct udp_pcb* pcb = udp_new();
    UNLOCK_TCPIP_CORE();
    if (pcb == nullptr) {
        lwip_close(s);
        return nullptr;
    }
    mg_sock_wakeup* w = static_cast<mg_sock_wakeup*>(malloc(sizeof(mg_sock_wakeup)));
    if (w == nullptr) {
        LOCK_TCPIP_CORE();
        udp_remove(pcb);
        UNLOCK_TCPIP_CORE();
        lwip_close(s);
        return nullptr;
    }
    new (w) mg_sock_wakeup{s, lwip_ntohs(sin.sin_port), pcb, {false}};
    *fd = s;
    return w;
}

extern "C" void mg_sock_wakeup_signal(struct mg_sock_wakeup* w) {
    if (!w->pending.exchange(true)) {
        if (tcpip_try_callback(wakeup_job, w) != ERR_OK) {
            /* The queue is served at the next poll anyway (at most its timeout later). */
            w->pending = false;
        }
    }
}

extern "C" void mg_sock_wakeup_drain(struct mg_sock_wakeup* w) {
    w->pending = false;
    uint8_t buf[16];
    while (lwip_recv(w->fd, buf, sizeof(buf), 0) > 0) {
    }
}

extern "C" void mg_sock_wakeup_close(struct mg_sock_wakeup* w) {
    lwip_close(w->fd);
    /* A job still queued on the TCP/IP thread would use the object: free it there, after it. */
    tcpip_callback(
        [](void* arg) {
            mg_sock_wakeup* self = static_cast<mg_sock_wakeup*>(arg);
            udp_remove(self->pcb);
            self->~mg_sock_wakeup();
            free(self);
        },
        w
    );
}
