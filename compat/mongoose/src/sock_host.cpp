/* Socket seam over the host's sockets: the library's tests, fuzz targets and the benchmark
 * baseline. */

#include "mg_sock.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void to_sockaddr(const struct mg_addr* a, struct sockaddr_in* sin) {
    memset(sin, 0, sizeof(*sin));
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
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&sin), &n) != 0) {
        return false;
    }
    from_sockaddr(&sin, a);
    return true;
}

} // namespace

struct mg_sock_wakeup {
    int read_fd;
    int write_fd;
    std::atomic<bool> pending;
};

extern "C" int mg_sock_listen(struct mg_addr* addr) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in sin;
    to_sockaddr(addr, &sin);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    set_nonblocking(fd);
    local_address(fd, addr);
    return fd;
}

extern "C" int mg_sock_accept(int listener, struct mg_addr* remote, struct mg_addr* local) {
    struct sockaddr_in sin;
    socklen_t n = sizeof(sin);
    int fd = accept(listener, reinterpret_cast<struct sockaddr*>(&sin), &n);
    if (fd < 0) {
        return -1;
    }
    set_nonblocking(fd);
    int on = 1;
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
    set_nonblocking(fd);
    struct sockaddr_in sin;
    to_sockaddr(remote, &sin);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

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
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)) != 0) {
        close(fd);
        return -1;
    }
    set_nonblocking(fd);
    local_address(fd, local);
    return fd;
}

extern "C" long mg_sock_recvfrom(int fd, void* buf, size_t len, struct mg_addr* from) {
    struct sockaddr_in sin = {};
    socklen_t n = sizeof(sin);
    ssize_t got = recvfrom(fd, buf, len, 0, reinterpret_cast<struct sockaddr*>(&sin), &n);
    if (got >= 0) {
        from_sockaddr(&sin, from);
        return got;
    }
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? MG_SOCK_WOULD_BLOCK
                                                                       : MG_SOCK_FAILED;
}

extern "C" long mg_sock_recv(int fd, void* buf, size_t len) {
    ssize_t n = recv(fd, buf, len, 0);
    if (n >= 0) {
        return n;
    }
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? MG_SOCK_WOULD_BLOCK
                                                                       : MG_SOCK_FAILED;
}

extern "C" long mg_sock_send(int fd, const void* buf, size_t len) {
    ssize_t n = send(fd, buf, len, MSG_NOSIGNAL);
    if (n >= 0) {
        return n;
    }
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? MG_SOCK_WOULD_BLOCK
                                                                       : MG_SOCK_FAILED;
}

extern "C" void mg_sock_close(int fd) {
    close(fd);
}

extern "C" bool mg_sock_poll_wait(struct mg_sock_poll* fds, size_t count, int ms) {
    struct pollfd stack_fds[64];
    struct pollfd* p = count <= 64 ? stack_fds : static_cast<struct pollfd*>(calloc(count, sizeof(*p)));
    if (p == nullptr) {
        return false;
    }
    for (size_t i = 0; i < count; i++) {
        p[i].fd = fds[i].fd;
        p[i].events = (short)((fds[i].want_read ? POLLIN : 0) | (fds[i].want_write ? POLLOUT : 0));
        p[i].revents = 0;
    }
    int result = poll(p, count, ms);
    for (size_t i = 0; i < count; i++) {
        fds[i].readable = result > 0 && (p[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        fds[i].writable = result > 0 && (p[i].revents & (POLLOUT | POLLERR)) != 0;
    }
    if (p != stack_fds) {
        free(p);
    }
    return result >= 0 || errno == EINTR;
}

extern "C" struct mg_sock_wakeup* mg_sock_wakeup_open(int* fd) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        return nullptr;
    }
    set_nonblocking(pair[0]);
    set_nonblocking(pair[1]);
    mg_sock_wakeup* w = new mg_sock_wakeup{pair[0], pair[1], {false}};
    *fd = pair[0];
    return w;
}

extern "C" void mg_sock_wakeup_signal(struct mg_sock_wakeup* w) {
    if (!w->pending.exchange(true)) {
        char byte = 1;
        ssize_t ignored = send(w->write_fd, &byte, 1, MSG_NOSIGNAL);
        (void)ignored;
    }
}

extern "C" void mg_sock_wakeup_drain(struct mg_sock_wakeup* w) {
    w->pending = false;
    char buf[64];
    while (recv(w->read_fd, buf, sizeof(buf), 0) > 0) {
    }
}

extern "C" void mg_sock_wakeup_close(struct mg_sock_wakeup* w) {
    close(w->read_fd);
    close(w->write_fd);
    delete w;
}

extern "C" bool mg_sock_resolve(const char* name, struct mg_addr* addr) {
    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* result = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &result) != 0 || result == nullptr) {
        return false;
    }
    const struct sockaddr_in* sin = reinterpret_cast<const struct sockaddr_in*>(result->ai_addr);
    memcpy(addr->ip, &sin->sin_addr.s_addr, 4);
    addr->is_ip6 = false;
    freeaddrinfo(result);
    return true;
}
