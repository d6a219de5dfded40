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

void to_sockaddr(const struct mg_addr* a, struct sockaddr_in* sin) {
    memset(sin, 0, sizeof(*sin));
    sin->sin_len = sizeof(*sin);
    sin->sin_family = AF_INET;
    sin->sin_port = a->port;
    memcpy(&sin->sin_addr.s_addr, a->ip, 4);
}

void from_sockaddr(const struct sockaddr_in* sin, struct mg_addr* a) {
    memset(a, 0, sizeof(*a));
    a->port = sin->sin_port;
    memcpy(a->ip, &sin->sin_addr.s_addr, 4);
}

bool local_address(int fd, struct mg_addr* a) {
    struct sockaddr_in sin;
    socklen_t n = sizeof(sin);
    if (lwip_getsockname(fd, reinterpret_cast<struct sockaddr*>(&sin), &n) != 0) {
        return false;
    }
    from_sockaddr(&sin, a);
    return true;
}

bool would_block() {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

} // namespace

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

extern "C" int mg_sock_listen(struct mg_addr* addr) {
    int fd = lwip_socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    int on = 1;
    lwip_setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in sin;
    to_sockaddr(addr, &sin);
    if (lwip_bind(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)) != 0 ||
        lwip_listen(fd, 16) != 0) {
        lwip_close(fd);
        return -1;
    }
    set_nonblocking(fd);
    local_address(fd, addr);
    return fd;
}

extern "C" int mg_sock_accept(int listener, struct mg_addr* remote, struct mg_addr* local) {
    struct sockaddr_in sin;
    socklen_t n = sizeof(sin);
    int fd = lwip_accept(listener, reinterpret_cast<struct sockaddr*>(&sin), &n);
    if (fd < 0) {
        return -1;
    }
    set_nonblocking(fd);
    int on = 1;
    lwip_setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    from_sockaddr(&sin, remote);
    local_address(fd, local);
    return fd;
}

extern "C" int mg_sock_connect(const struct mg_addr* remote) {
    int fd = lwip_socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    set_nonblocking(fd);
    struct sockaddr_in sin;
    to_sockaddr(remote, &sin);
    if (lwip_connect(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)) != 0 &&
        errno != EINPROGRESS) {
        lwip_close(fd);
        return -1;
    }
    return fd;
}

extern "C" int mg_sock_connect_result(int fd, struct mg_addr* local) {
    int error = 0;
    socklen_t n = sizeof(error);
    if (lwip_getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &n) != 0) {
        return errno;
    }
    if (error == 0) {
        local_address(fd, local);
    }
    return error;
}

extern "C" int mg_sock_udp_connect(const struct mg_addr* remote, struct mg_addr* local) {
    int fd = lwip_socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return -1;
    }
    struct sockaddr_in sin;
    to_sockaddr(remote, &sin);
    if (lwip_connect(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)) != 0) {
        lwip_close(fd);
        return -1;
    }
    set_nonblocking(fd);
    local_address(fd, local);
    return fd;
}

extern "C" long mg_sock_recvfrom(int fd, void* buf, size_t len, struct mg_addr* from) {
    struct sockaddr_in sin = {};
    socklen_t n = sizeof(sin);
    ssize_t got = lwip_recvfrom(fd, buf, len, 0, reinterpret_cast<struct sockaddr*>(&sin), &n);
    if (got >= 0) {
        from_sockaddr(&sin, from);
        return got;
    }
    return would_block() ? MG_SOCK_WOULD_BLOCK : MG_SOCK_FAILED;
}

extern "C" long mg_sock_recv(int fd, void* buf, size_t len) {
    ssize_t n = lwip_recv(fd, buf, len, 0);
    if (n >= 0) {
        return n;
    }
    return would_block() ? MG_SOCK_WOULD_BLOCK : MG_SOCK_FAILED;
}

extern "C" long mg_sock_send(int fd, const void* buf, size_t len) {
    ssize_t n = lwip_send(fd, buf, len, 0);
    if (n >= 0) {
        return n;
    }
    return would_block() ? MG_SOCK_WOULD_BLOCK : MG_SOCK_FAILED;
}

extern "C" void mg_sock_close(int fd) {
    lwip_close(fd);
}

extern "C" bool mg_sock_poll_wait(struct mg_sock_poll* fds, size_t count, int ms) {
    struct pollfd stack_fds[32];
    struct pollfd* p =
        count <= 32 ? stack_fds : static_cast<struct pollfd*>(calloc(count, sizeof(struct pollfd)));
    if (p == nullptr) {
        return false;
    }
    for (size_t i = 0; i < count; i++) {
        p[i].fd = fds[i].fd;
        p[i].events = (short)((fds[i].want_read ? POLLIN : 0) | (fds[i].want_write ? POLLOUT : 0));
        p[i].revents = 0;
    }
    int result = lwip_poll(p, (nfds_t)count, ms);
    for (size_t i = 0; i < count; i++) {
        fds[i].readable = result > 0 && (p[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        fds[i].writable = result > 0 && (p[i].revents & (POLLOUT | POLLERR)) != 0;
    }
    if (p != stack_fds) {
        free(p);
    }
    return result >= 0;
}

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

extern "C" bool mg_sock_resolve(const char* name, struct mg_addr* addr) {
#if LWIP_DNS
    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* result = nullptr;
    if (lwip_getaddrinfo(name, nullptr, &hints, &result) != 0 || result == nullptr) {
        return false;
    }
    const struct sockaddr_in* sin = reinterpret_cast<const struct sockaddr_in*>(result->ai_addr);
    memcpy(addr->ip, &sin->sin_addr.s_addr, 4);
    addr->is_ip6 = false;
    lwip_freeaddrinfo(result);
    return true;
#else
    (void)name;
    (void)addr;
    return false;
#endif
}
