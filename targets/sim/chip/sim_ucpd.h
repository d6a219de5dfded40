#pragma once

/* Host side of the UCPD1 model: the far end of the USB-C cable's CC wires. The far end sets the
 * line states the chip's sink detectors see, hears what the chip transmits and sends its own
 * frames and hard resets to the chip. The firmware never includes this. */

#include <stddef.h>
#include <stdint.h>

/* Largest frame on the wire: header, seven data objects and the CRC; extended messages more. */
#define SIM_UCPD_FRAME_MAX 272

/* What the far end hears from the chip. Called outside the model's lock from whichever thread
 * completed the transmission (the DMA engine, a task); must not block or call back into the
 * model's receive path. `bytes` is the frame as on the wire: payload then its CRC-32, least
 * significant byte first. */
struct SimUcpdFarEnd {
    void (*frame)(void* context, uint32_t ordered_set, const uint8_t* bytes, size_t size);
    void (*hard_reset)(void* context);
};

/* One far end at a time; null detaches it. */
void sim_ucpd_attach_far_end(const SimUcpdFarEnd* far_end, void* context);

/* Line states (0 open .. 3 for 3.0 A) the sink detectors of CC1 and CC2 read. */
void sim_ucpd_set_cc(uint8_t cc1, uint8_t cc2);

enum class SimUcpdRx {
    NotHeard, /* receiver off, wrong line selected, ordered set not enabled, or no cable */
    Received, /* the whole frame reached the receiver with a good CRC */
    CrcError, /* received, flagged as a receive error */
    Overrun,  /* bytes were lost because nobody read the receive register in time */
};

/* Sends one frame (payload then CRC) to the chip and returns once the receiver is done with it
 * and its interrupt has run. Blocking: never call from the chip's own callbacks. */
SimUcpdRx sim_ucpd_far_end_send(uint32_t ordered_set, const uint8_t* bytes, size_t size);
/* Sends the Hard Reset ordered set; true when the chip's receiver detected it. */
bool sim_ucpd_far_end_hard_reset(void);

/* Waits (bounded, real time) until no finished transmission is still on its way out. */
bool sim_ucpd_wait_idle(uint32_t max_real_ms);

/* CRC-32 of a frame's payload as USB Power Delivery computes it (the Ethernet polynomial). */
uint32_t sim_ucpd_crc32(const uint8_t* data, size_t size);

/* Counters since start (tests). */
struct SimUcpdStats {
    uint32_t frames_sent;      /* transmissions the chip completed */
    uint32_t frames_discarded; /* transmissions refused because a reception was in progress */
    uint32_t hard_resets_sent;
    uint32_t frames_received;
    uint32_t receive_errors;
    uint32_t overruns;
};
void sim_ucpd_get_stats(SimUcpdStats* stats);
