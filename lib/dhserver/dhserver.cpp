/*
 * Answers DHCP clients from a fixed pool, using one static message image as both the received
 * request and the reply. The receive callback copies a datagram into the image, checks it and
 * dispatches on the message type; a handler then picks a pool entry, and the sender overwrites the
 * reply fields in place. Handlers must therefore read what they need from the options before
 * sending. Leases live in the caller's entries as MAC addresses, and the configuration is kept by
 * pointer, not copied.
 */
#include "dhserver.h"

#include <stddef.h>
#include <string.h>

#include <lwip/ip.h>
#include <lwip/pbuf.h>
#include <lwip/udp.h>

namespace {

enum : uint8_t {
    DHCP_DISCOVER = 1,
    DHCP_OFFER = 2,
    DHCP_REQUEST = 3,
    DHCP_ACK = 5,
};

enum : uint8_t {
    DHCP_OPT_SUBNET = 1,
    DHCP_OPT_ROUTER = 3,
    DHCP_OPT_DNS = 6,
    DHCP_OPT_DOMAIN = 15,
    DHCP_OPT_REQUESTED_IP = 50,
    DHCP_OPT_LEASE = 51,
    DHCP_OPT_MESSAGE_TYPE = 53,
    DHCP_OPT_SERVER_ID = 54,
    DHCP_OPT_END = 255,
};

#define DHCP_OPTIONS_SIZE 275

/* The wire layout of a BOOTP/DHCP message; every reply goes out as all of it. */
struct __attribute__((packed)) DHCP_TYPE {
    uint8_t dp_op;
    uint8_t dp_htype;
    uint8_t dp_hlen;
    uint8_t dp_hops;
    uint8_t dp_xid[4];
    uint8_t dp_secs[2];
    uint8_t dp_flags[2];
    uint8_t dp_ciaddr[4];
    uint8_t dp_yiaddr[4];
    uint8_t dp_siaddr[4];
    uint8_t dp_giaddr[4];
    uint8_t dp_chaddr[16];
    uint8_t dp_legacy[192];
    uint8_t dp_magic[4];
    uint8_t dp_options[DHCP_OPTIONS_SIZE];
    uint8_t dp_padding;
};
// Fields are read and written at their wire offsets, so the size is pinned: 236 fixed bytes, 4 of
// cookie, 275 of options and 1 of padding.
static_assert(sizeof(DHCP_TYPE) == 516, "DHCP message image");

/* Fixed part and magic cookie: anything shorter is no DHCP message. */
#define DHCP_MIN_SIZE offsetof(DHCP_TYPE, dp_options)

const uint8_t magic_cookie[4] = {99, 130, 83, 99};
// Doubles as the mark of a free pool entry, so a search for this MAC finds the first vacancy.
const uint8_t mac_none[6] = {0, 0, 0, 0, 0, 0};

DHCP_TYPE dhcp_data;
udp_pcb* pcb = nullptr;
const dhcp_config_t* config = nullptr;

// Copies bytes without swapping, so the value stays in network order like the pool addresses it is
// compared with. The copy also avoids an unaligned read from the packed message.
uint32_t get_ip(const uint8_t* pnt) {
    uint32_t result;
    memcpy(&result, pnt, sizeof(result));
    return result;
}

void set_ip(uint8_t* pnt, uint32_t value) {
    memcpy(pnt, &value, sizeof(value));
}

dhcp_entry_t* entry_by_ip(uint32_t ip) {
    for (int i = 0; i < config->num_entry; i++)
        if (config->entries[i].addr.addr == ip)
            return &config->entries[i];
    return nullptr;
}

dhcp_entry_t* entry_by_mac(const uint8_t* mac) {
    for (int i = 0; i < config->num_entry; i++)
        if (memcmp(config->entries[i].mac, mac, 6) == 0)
            return &config->entries[i];
    return nullptr;
}

dhcp_entry_t* vacant_address(void) {
    return entry_by_mac(mac_none);
}

/* Options are (code, length, data) triples from the start of the area; a triple that would run
 * past the area ends the walk. */
const uint8_t* find_dhcp_option(const uint8_t* attrs, int size, uint8_t attr) {
    int i = 0;
    while (i + 1 < size) {
        const int next = i + attrs[i + 1] + 2;
        if (next > size)
            return nullptr;
        if (attrs[i] == attr)
            return attrs + i;
        i = next;
    }
    return nullptr;
}

int fill_options(
    uint8_t* dest,
    uint8_t msg_type,
    const char* domain,
    uint32_t dns,
    uint32_t lease_time,
    uint32_t serverid,
    uint32_t router,
    uint32_t subnet
) {
    // The addresses arrive in network order and are copied as they stand. The lease time is a host
    // number, so it is written out byte by byte, highest first.
    uint8_t* ptr = dest;
    *ptr++ = DHCP_OPT_MESSAGE_TYPE;
    *ptr++ = 1;
    *ptr++ = msg_type;

    *ptr++ = DHCP_OPT_SERVER_ID;
    *ptr++ = 4;
    set_ip(ptr, serverid);
    ptr += 4;

    *ptr++ = DHCP_OPT_LEASE;
    *ptr++ = 4;
    *ptr++ = (uint8_t)(lease_time >> 24);
    *ptr++ = (uint8_t)(lease_time >> 16);
    *ptr++ = (uint8_t)(lease_time >> 8);
    *ptr++ = (uint8_t)lease_time;

    *ptr++ = DHCP_OPT_SUBNET;
    *ptr++ = 4;
    set_ip(ptr, subnet);
    ptr += 4;

    if (router != 0) {
        *ptr++ = DHCP_OPT_ROUTER;
        *ptr++ = 4;
        set_ip(ptr, router);
        ptr += 4;
    }

    if (domain != nullptr) {
        /* The option area is 275 bytes; the fixed options above take 21 and the end 1. */
        size_t len = strlen(domain);
        // With this cap the worst case is 21 fixed bytes, 6 for the router, 202 for the domain, 6
        // for DNS and 1 for the end: 236 of 275.
        if (len > 200)
            len = 200;
        *ptr++ = DHCP_OPT_DOMAIN;
        *ptr++ = (uint8_t)len;
        memcpy(ptr, domain, len);
        ptr += len;
    }

    if (dns != 0) {
        *ptr++ = DHCP_OPT_DNS;
        *ptr++ = 4;
        set_ip(ptr, dns);
        ptr += 4;
    }

    *ptr++ = DHCP_OPT_END;
    return (int)(ptr - dest);
}

/* Sends the message image as a reply of `msg_type` handing out `entry`'s address. Answers false
 * when no buffer was free (nothing sent). */
bool send_reply(struct netif* netif, uint8_t msg_type, const dhcp_entry_t* entry, u16_t port) {
    // The transaction id and hardware address are left as the client sent them, which is how it
    // recognizes the reply as its own.
    dhcp_data.dp_op = 2;
    memset(dhcp_data.dp_secs, 0, sizeof(dhcp_data.dp_secs));
    memset(dhcp_data.dp_flags, 0, sizeof(dhcp_data.dp_flags));
    set_ip(dhcp_data.dp_yiaddr, entry->addr.addr);
    memcpy(dhcp_data.dp_magic, magic_cookie, sizeof(magic_cookie));
    // This erases the request's options, so pointers found in them no longer lead to the client's
    // data once a reply is being built.
    memset(dhcp_data.dp_options, 0, sizeof(dhcp_data.dp_options));
    fill_options(
        dhcp_data.dp_options,
        msg_type,
        config->domain,
        config->dns.addr,
        entry->lease,
        ip4_addr_get_u32(netif_ip4_addr(netif)),
        config->router.addr,
        ip4_addr_get_u32(netif_ip4_netmask(netif))
    );

    pbuf* pp = pbuf_alloc(PBUF_TRANSPORT, sizeof(dhcp_data), PBUF_POOL);
    if (pp == nullptr)
        return false;
    // A pool buffer may be a chain of smaller ones; this copies the image across all its links.
    pbuf_take(pp, &dhcp_data, sizeof(dhcp_data));
    // Broadcast, because a client without a lease has no address to receive on yet.
    udp_sendto(pcb, pp, IP_ADDR_BROADCAST, port);
    // Sending does not take ownership of the buffer, so it is released here.
    pbuf_free(pp);
    return true;
}

bool message_is_acceptable(u16_t length) {
    return length >= DHCP_MIN_SIZE && dhcp_data.dp_op == 1 && dhcp_data.dp_htype == 1 &&
           dhcp_data.dp_hlen == 6 &&
           memcmp(dhcp_data.dp_magic, magic_cookie, sizeof(magic_cookie)) == 0;
}

void handle_discover(struct netif* netif, u16_t port) {
    // A client that already holds a lease is offered the same address again, even when the pool is
    // full.
    dhcp_entry_t* entry = entry_by_mac(dhcp_data.dp_chaddr);
    if (entry == nullptr)
        entry = vacant_address();
    if (entry == nullptr)
        return;
    /* The offer reserves nothing. */
    send_reply(netif, DHCP_OFFER, entry, port);
}

void handle_request(struct netif* netif, u16_t port) {
    const uint8_t* requested =
        find_dhcp_option(dhcp_data.dp_options, DHCP_OPTIONS_SIZE, DHCP_OPT_REQUESTED_IP);
    if (requested == nullptr || requested[1] != 4) {
        /* A renewal names its address only in ciaddr: confirm it when it is this client's
         * lease, so the client keeps its address past the lease time. */
        const uint32_t ciaddr = get_ip(dhcp_data.dp_ciaddr);
        dhcp_entry_t* own = entry_by_mac(dhcp_data.dp_chaddr);
        // The null test separates a renewal from a request whose address option has the wrong
        // length; the latter gets no answer.
        if (requested == nullptr && ciaddr != 0 && own != nullptr && own->addr.addr == ciaddr)
            send_reply(netif, DHCP_ACK, own, port);
        return;
    }

    dhcp_entry_t* own = entry_by_mac(dhcp_data.dp_chaddr);
    // The client's old lease is dropped before the lookup, so that its own address counts as free
    // when it asks for it again. Asking for an address that is taken or outside the pool therefore
    // costs it the old one.
    if (own != nullptr)
        memset(own->mac, 0, sizeof(own->mac));

    dhcp_entry_t* entry = entry_by_ip(get_ip(requested + 2));
    if (entry == nullptr || memcmp(entry->mac, mac_none, sizeof(mac_none)) != 0)
        return;
    // The lease is recorded only after the reply had a buffer. The MAC can still be read from the
    // image, since building the reply does not touch it.
    if (send_reply(netif, DHCP_ACK, entry, port))
        memcpy(entry->mac, dhcp_data.dp_chaddr, sizeof(entry->mac));
}

void udp_recv_proc(void*, struct udp_pcb*, struct pbuf* p, const ip_addr_t*, u16_t port) {
    struct netif* netif = ip_current_input_netif();
    /* Each message starts from a clean image: nothing of an earlier client leaks into a reply. */
    memset(&dhcp_data, 0, sizeof(dhcp_data));
    // Input longer than the image is cut to 516 bytes. The returned count is what the length check
    // relies on, as the unfilled rest of the image is zero.
    const u16_t length = pbuf_copy_partial(
        p, &dhcp_data, p->tot_len < sizeof(dhcp_data) ? p->tot_len : sizeof(dhcp_data), 0
    );
    // The callback owns the buffer; freeing it before the checks covers each early return below.
    pbuf_free(p);
    if (netif == nullptr || config == nullptr || !message_is_acceptable(length))
        return;

    const uint8_t* type =
        find_dhcp_option(dhcp_data.dp_options, DHCP_OPTIONS_SIZE, DHCP_OPT_MESSAGE_TYPE);
    if (type == nullptr || type[1] < 1)
        return;
    switch (type[2]) {
    case DHCP_DISCOVER:
        handle_discover(netif, port);
        break;
    case DHCP_REQUEST:
        handle_request(netif, port);
        break;
    default:
        /* RELEASE, DECLINE, INFORM and the rest change nothing. */
        break;
    }
}

} // namespace

err_t dhserv_init(const dhcp_config_t* c) {
    udp_init();
    // Removing the old endpoint first makes a repeated call a restart and lets the same port be
    // bound again.
    dhserv_free();
    pcb = udp_new();
    if (pcb == nullptr)
        return -1;
    // Ties the endpoint to one interface, so requests arriving on others are not answered.
    udp_bind_netif(pcb, c->netif);
    const err_t err = udp_bind(pcb, IP_ADDR_ANY, c->port);
    if (err != ERR_OK) {
        dhserv_free();
        return err;
    }
    udp_recv(pcb, udp_recv_proc, nullptr);
    config = c;
    return ERR_OK;
}

void dhserv_free(void) {
    if (pcb == nullptr)
        return;
    udp_remove(pcb);
    // Clearing the pointer makes a second call harmless and lets the next start create a new
    // endpoint.
    pcb = nullptr;
}
