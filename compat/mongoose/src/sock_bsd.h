/*
 * Carries TCP and UDP over plain int descriptors, IPv4 in both directions, converting between
 * mg_addr and sockaddr_in at the edges. Sockets are made non-blocking before they are handed out,
 * so a transfer that cannot go on returns MG_SOCK_WOULD_BLOCK and the caller waits in
 * mg_sock_poll_wait instead. A TCP connect takes two steps: mg_sock_connect starts it, and
 * mg_sock_connect_result tells how it ended once the socket polls writable. The extern "C"
 * functions are defined right here, so a program can link just one source that includes this.
 */
#pragma once

/* The part of the socket seam that both socket layers speak alike: the BSD calls by their
 * common names (the TCP/IP stack's build maps them onto its own through its compatibility
 * macros). Each layer includes this once, after its socket headers, having defined:
 *   set_nonblocking(int fd)     its way to make a socket non-blocking;
 *   closesocket(fd)             the close of a socket;
 *   MG_SOCK_SEND_FLAGS          the flags of every send;
 *   MG_SOCK_HAS_SIN_LEN         1 where socket addresses carry their own length;
 *   MG_SOCK_HAS_RESOLVER        1 where host names can be resolved. */

#include "mg_sock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

void to_sockaddr(const struct mg_addr* a, struct sockaddr_in* sin) {
    memset(sin, 0, sizeof(*sin));
#if MG_SOCK_HAS_SIN_LEN
    sin->sin_len = sizeof(*sin);
#endif
    sin->sin_family = AF_INET;
    // No byte swap: mg_addr keeps the port in network order, as sockaddr_in does. Port 80 is the
    // bytes 00 50 in both.
    sin->sin_port = a->port;
    memcpy(&sin->sin_addr.s_addr, a->ip, 4);
}

void from_sockaddr(const struct sockaddr_in* sin, struct mg_addr* a) {
    // Clearing the whole address also resets is_ip6, so a reused mg_addr does not keep an old IPv6
    // mark.
    memset(a, 0, sizeof(*a));
    a->port = sin->sin_port;
    memcpy(a->ip, &sin->sin_addr.s_addr, 4);
}

// On failure `a` is left as it was.
bool local_address(int fd, struct mg_addr* a) {
    struct sockaddr_in sin;
    socklen_t n = sizeof(sin);
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&sin), &n) != 0) {
        return false;
    }
    from_sockaddr(&sin, a);
    return true;
}

// Must run right after the call it judges, before anything else can change errno. A count of 0
// passes through unchanged; from a stream's recv it means the peer closed. An interrupted call
// counts as would-block, so it is simply tried again later.
long transfer_result(long n) {
    if (n >= 0) {
        return n;
    }
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? MG_SOCK_WOULD_BLOCK
                                                                       : MG_SOCK_FAILED;
}

} // namespace

extern "C" int mg_sock_listen(struct mg_addr* addr) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    int on = 1;
    // Lets a restarted listener bind its port while old connections on it are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in sin;
    to_sockaddr(addr, &sin);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)) != 0 || listen(fd, 16) != 0) {
        closesocket(fd);
        return -1;
    }
    set_nonblocking(fd);
    // Writes the bound address back to the caller: with port 0 asked for, this is where the port
    // picked by the stack shows up.
    local_address(fd, addr);
    return fd;
}

extern "C" int mg_sock_accept(int listener, struct mg_addr* remote, struct mg_addr* local) {
    struct sockaddr_in sin;
    socklen_t n = sizeof(sin);
    int fd = accept(listener, reinterpret_cast<struct sockaddr*>(&sin), &n);
    // The listener is non-blocking, so this is also the plain case of no connection waiting.
    if (fd < 0) {
        return -1;
    }
    set_nonblocking(fd);
    int on = 1;
    // Without this, small writes could be held back until earlier data is acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    from_sockaddr(&sin, remote);
    local_address(fd, local);
    return fd;
}

extern "C" int mg_sock_connect(const struct mg_addr* remote) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    // Has to come before connect, which would otherwise block for the whole handshake. EINPROGRESS
    // is then the usual answer and not a failure.
    set_nonblocking(fd);
    struct sockaddr_in sin;
    to_sockaddr(remote, &sin);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)) != 0 && errno != EINPROGRESS) {
        closesocket(fd);
        return -1;
    }
    return fd;
}

// Returns 0 or an errno value. Reading SO_ERROR also clears it, so the outcome can be fetched
// once; `local` is filled in on success alone.
extern "C" int mg_sock_connect_result(int fd, struct mg_addr* local) {
    int error = 0;
    socklen_t n = sizeof(error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &n) != 0) {
        return errno;
    }
    if (error == 0) {
        local_address(fd, local);
    }
    return error;
}

extern "C" int mg_sock_udp_connect(const struct mg_addr* remote, struct mg_addr* local) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return -1;
    }
    struct sockaddr_in sin;
    to_sockaddr(remote, &sin);
    // For UDP this sends nothing: it fixes the peer and picks the local address, so it need not be
    // non-blocking yet.
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)) != 0) {
        closesocket(fd);
        return -1;
    }
    set_nonblocking(fd);
    local_address(fd, local);
    return fd;
}

extern "C" long mg_sock_recvfrom(int fd, void* buf, size_t len, struct mg_addr* from) {
    // Zeroed because the stack may leave the address unwritten on a connected stream socket;
    // `from` then reads as all zeros.
    struct sockaddr_in sin = {};
    socklen_t n = sizeof(sin);
    long got = recvfrom(fd, buf, len, 0, reinterpret_cast<struct sockaddr*>(&sin), &n);
    if (got >= 0) {
        from_sockaddr(&sin, from);
    }
    return transfer_result(got);
}

extern "C" long mg_sock_recv(int fd, void* buf, size_t len) {
    return transfer_result(recv(fd, buf, len, 0));
}

extern "C" long mg_sock_send(int fd, const void* buf, size_t len) {
    return transfer_result(send(fd, buf, len, MG_SOCK_SEND_FLAGS));
}

extern "C" void mg_sock_close(int fd) {
    closesocket(fd);
}

extern "C" bool mg_sock_poll_wait(struct mg_sock_poll* fds, size_t count, int ms) {
    struct pollfd stack_fds[32];
    // Up to 32 entries need no heap; the 33rd moves the whole array there.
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
    int result = poll(p, (nfds_t)count, ms);
    for (size_t i = 0; i < count; i++) {
        // A hang-up or error counts as readable, so the next recv reports it. After a timeout or a
        // failed poll, both flags come out false.
        fds[i].readable = result > 0 && (p[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        fds[i].writable = result > 0 && (p[i].revents & (POLLOUT | POLLERR)) != 0;
    }
    if (p != stack_fds) {
        free(p);
    }
    /* An interrupted wait is an empty one. */
    return result >= 0 || errno == EINTR;
}

extern "C" bool mg_sock_resolve(const char* name, struct mg_addr* addr) {
#if MG_SOCK_HAS_RESOLVER
    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* result = nullptr;
    // Blocks the calling thread during the lookup. The first IPv4 result is taken, and the port in
    // `addr` is left alone.
    if (getaddrinfo(name, nullptr, &hints, &result) != 0 || result == nullptr) {
        return false;
    }
    const struct sockaddr_in* sin = reinterpret_cast<const struct sockaddr_in*>(result->ai_addr);
    memcpy(addr->ip, &sin->sin_addr.s_addr, 4);
    addr->is_ip6 = false;
    freeaddrinfo(result);
    return true;
#else
    (void)name;
    (void)addr;
    return false;
#endif
}
