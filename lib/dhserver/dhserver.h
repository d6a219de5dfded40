#pragma once

/* A minimal DHCP server bound to one interface: DISCOVER gets OFFER, REQUEST gets ACK from a
 * fixed pool the caller owns. A lease is a MAC written into a pool entry and never times out.
 * Runs on the TCP/IP thread only. */

#include <stdint.h>

#include <lwip/err.h>
#include <lwip/ip_addr.h>
#include <lwip/netif.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dhcp_entry {
    uint8_t mac[6]; /* all zero while the entry is free */
    ip4_addr_t addr;
    uint32_t lease; /* seconds */
} dhcp_entry_t;

typedef struct dhcp_config {
    struct netif* netif; /* the interface the server answers on */
    ip4_addr_t router;   /* 0: none */
    uint16_t port;       /* the server port, 67 */
    ip4_addr_t dns;      /* 0: none */
    const char* domain;  /* null: none */
    int num_entry;
    dhcp_entry_t* entries;
} dhcp_config_t;

/* Starts (or restarts) the server with `config`, which must outlive it. Returns ERR_OK, -1 when no
 * UDP endpoint is free, or the bind error. */
err_t dhserv_init(const dhcp_config_t* config);
/* Removes the server's endpoint, if any. */
void dhserv_free(void);

#ifdef __cplusplus
}
#endif
