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

} // namespace

#define closesocket(fd) close(fd)
/* A peer gone is an error of the send, not a signal to the process. */
#define MG_SOCK_SEND_FLAGS   MSG_NOSIGNAL
#define MG_SOCK_HAS_SIN_LEN  0
#define MG_SOCK_HAS_RESOLVER 1
#include "sock_bsd.h"

struct mg_sock_wakeup {
    int read_fd;
    int write_fd;
    std::atomic<bool> pending;
};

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
