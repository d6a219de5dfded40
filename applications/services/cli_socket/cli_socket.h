#pragma once

/* The shell server on TCP port 23: one interactive shell per accepted connection, on the
 * registry "cli" with the board's banner. All work on the TCP/IP stack runs on its own thread
 * through tcpip_callback; each connection has a thread "CliSocketClient" that waits for those
 * jobs. Peers are judged at accept (loopback, the USB link's host, others only while the HTTP
 * API is open to everyone) and at most CLI_SOCKET_MAX_CLIENTS connections hold a slot at once;
 * a connection gives its slot back as it closes, before its peer can see the close. */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CLI_SOCKET_PORT        23
#define CLI_SOCKET_BACKLOG     32
#define CLI_SOCKET_MAX_CLIENTS 4

#define CLI_SOCKET_REFUSED_TEXT  "Shell not available on this interface\r\n"
#define CLI_SOCKET_TOO_MANY_TEXT "Too many shell connections\r\n"

typedef enum {
    CliSocketClientEventTcpTxDone = (1 << 0),
    CliSocketClientEventDisconnected = (1 << 1),
    CliSocketClientEventShellExit = (1 << 2),
    /* Peer input waits on the stack for room in the shell's pipe. */
    CliSocketClientEventRxHeld = (1 << 3),
} CliSocketClientEvent;

/* System-start hook. */
void cli_socket_on_system_start(void);

/* What the accept rule looks at, all addresses in network byte order. */
typedef struct {
    uint32_t peer;           /* the peer's address */
    uint32_t local;          /* the address the connection came in on */
    uint32_t usb_address;    /* the USB interface's own address, 0 while it has none */
    bool peer_in_usb_pool;   /* the peer holds one of the USB link's DHCP pool addresses */
    bool api_open_to_all;    /* the HTTP API's access mode is Enabled */
} CliSocketPeer;

/* Loopback, or a pool address that came in on the USB interface; any other peer only while
 * the API is open to everyone. */
bool cli_socket_peer_allowed(const CliSocketPeer* peer);

/* Connections holding a slot now (for tests). */
uint32_t cli_socket_client_count(void);

#ifdef __cplusplus
}
#endif
