#pragma once

/* Hooks of the TCP/IP stack (LWIP_HOOK_FILENAME): included by the stack's sources that call
 * them, after the stack's own types. */

#include "lwip/arch.h"
#include "lwip/err.h"

#ifdef __cplusplus
extern "C" {
#endif

struct tcp_pcb;
struct tcp_hdr;
struct pbuf;

/* Every segment that found its control block, before the stack handles it: ERR_OK lets it in,
 * anything else drops it. */
err_t lwip_glue_tcp_inpacket(
    struct tcp_pcb* pcb, struct tcp_hdr* hdr, u16_t optlen, u16_t opt1len, u8_t* opt2, struct pbuf* p
);

#ifdef __cplusplus
}
#endif

#define LWIP_HOOK_TCP_INPACKET_PCB(pcb, hdr, optlen, opt1len, opt2, p) \
    lwip_glue_tcp_inpacket(pcb, hdr, optlen, opt1len, opt2, p)
