#pragma once

/* The one seam between the library and a socket layer. Two builds: the TCP/IP stack's sockets
 * (the firmware) and the host's (the library's own tests, fuzz targets, benchmark baseline).
 * Every socket is non-blocking. */

#include "mongoose.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of mg_sock_recv and mg_sock_send besides a byte count. */
#define MG_SOCK_WOULD_BLOCK (-1)
#define MG_SOCK_FAILED      (-2)

struct mg_sock_poll {
    int fd;
    bool want_read;
    bool want_write;
    bool readable;
    bool writable;
};

/* A listening TCP socket on `addr` (its port filled in when it was 0), or -1. */
int mg_sock_listen(struct mg_addr* addr);
/* An accepted socket with both ends' addresses, -1 when none waits. */
int mg_sock_accept(int listener, struct mg_addr* remote, struct mg_addr* local);
/* Starts a connect; the socket, or -1. */
int mg_sock_connect(const struct mg_addr* remote);
/* After the socket turned writable: 0 when connected (and `local` filled), else an error. */
int mg_sock_connect_result(int fd, struct mg_addr* local);
/* A UDP socket connected to `remote` (the stack then delivers only its datagrams), `local`
 * filled; -1 on failure. */
int mg_sock_udp_connect(const struct mg_addr* remote, struct mg_addr* local);
/* One datagram into `buf` (cut to `len`) and its sender; results as mg_sock_recv. */
long mg_sock_recvfrom(int fd, void* buf, size_t len, struct mg_addr* from);
/* Bytes moved, 0 for the peer's end (receive only), MG_SOCK_WOULD_BLOCK or MG_SOCK_FAILED. */
long mg_sock_recv(int fd, void* buf, size_t len);
long mg_sock_send(int fd, const void* buf, size_t len);
void mg_sock_close(int fd);
/* The IPv4 address of a host name (blocking, bounded by the resolver's own time-out); false
 * when it has none or no resolver is there. */
bool mg_sock_resolve(const char* name, struct mg_addr* addr);
/* Waits at most `ms` for any of the wanted conditions; false on a poll failure. */
bool mg_sock_poll_wait(struct mg_sock_poll* fds, size_t count, int ms);

/* The manager's wake-up channel: a socket that turns readable when mg_sock_wakeup_signal is
 * called from any thread. */
struct mg_sock_wakeup;
struct mg_sock_wakeup* mg_sock_wakeup_open(int* fd);
/* Any thread, no socket call on it. */
void mg_sock_wakeup_signal(struct mg_sock_wakeup* w);
/* Manager's thread: empties the channel (call before serving the queue). */
void mg_sock_wakeup_drain(struct mg_sock_wakeup* w);
void mg_sock_wakeup_close(struct mg_sock_wakeup* w);

#ifdef __cplusplus
}
#endif
