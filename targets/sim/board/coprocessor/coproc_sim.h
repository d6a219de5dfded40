#pragma once

/* The network co-processor as the board sees it: the far end of USART1 (the intercom link), the
 * request line (PA0, open-drain, pulled up on the board), the reset line (PA4, active low) and the
 * boot-select line (PC7, low at the end of a reset: bootloader). It echoes the sync bytes, then
 * moves whole 1024-byte frames with their CRC, and routes every good frame by its channel to one
 * handler. Faults of the link can be injected for tests and the control interface. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Called for every payload the device sends on the channel, on the simulator's thread. The data
 * is valid only during the call. */
typedef void (*CoprocChannelHandler)(void* ctx, const uint8_t* data, size_t size);

/* One handler per channel (0 to 15); a null handler removes it. Any time, also before start.
 * Channel 3 (status lights) is recorded whether or not a handler watches it. */
void coproc_sim_set_channel_handler(uint8_t channel, CoprocChannelHandler handler, void* ctx);

/* The co-processor sends a payload to the device on `channel`, split into frames of at most 1019
 * bytes. Frames wait while the link is not synchronised or the device holds RTS; a reset of the
 * co-processor drops what waits. False when the simulator is not running, the channel is above
 * 15 or the size is 0. */
bool coproc_sim_channel_send(uint8_t channel, const uint8_t* data, size_t size);

/* Attaches to USART1 and the three lines and starts the simulator's thread; the co-processor
 * starts as after a normal reset. False with a message when it already runs. */
bool coproc_sim_start(char* error, size_t error_size);
/* Detaches and stops the thread; frames still queued are dropped. */
void coproc_sim_stop(void);

/* ---- Link state and fault injection (tests and the control interface) ---- */

typedef enum {
    CoprocSimLinkReset = 0,      /* held in reset by the device */
    CoprocSimLinkBooting = 1,    /* after a reset, before it asks for a sync */
    CoprocSimLinkSyncing = 2,    /* echoing sync bytes */
    CoprocSimLinkFrames = 3,     /* synchronised: whole frames both ways */
    CoprocSimLinkBootloader = 4, /* started with boot-select low */
} CoprocSimLinkState;

typedef struct {
    CoprocSimLinkState state;
    uint32_t syncs;            /* handshakes completed (0xAA echoed) */
    uint32_t resets;           /* starts after a reset pulse */
    uint32_t frames_received;  /* good frames from the device */
    uint32_t frames_corrupted; /* frames from the device with a bad size or check */
    uint32_t frames_sent;      /* frames put on the wire to the device */
    uint32_t frames_dropped;   /* frames for a channel without handler */
    uint32_t sync_requests;    /* request-line pulses the co-processor gave */
    bool silent;               /* answers nothing */
    bool cts_held;             /* holds the device's transmitter */
} CoprocSimStatus;

CoprocSimStatus coproc_sim_status(void);
/* `listener` runs on the co-processor's thread, outside its lock, each time the chip starts
 * after a reset pulse (as `resets` counts); null stops it. */
void coproc_sim_set_reset_listener(void (*listener)(void* ctx), void* ctx);

/* The next frame to the device leaves with a wrong check. */
void coproc_sim_corrupt_next_frame(void);
/* Holds (or releases) the device's transmitter through its CTS input. */
void coproc_sim_hold_cts(bool hold);
/* Silent: no sync byte is echoed and no frame is sent or taken; off returns to normal work. */
void coproc_sim_set_silent(bool silent);
/* The co-processor asks for a new sync: a low pulse on the request line. */
void coproc_sim_request_sync(void);

/* Waits (bounded, real time) until the link state is `state`; for tests. */
bool coproc_sim_wait_state(CoprocSimLinkState state, uint32_t max_real_ms);
/* Frames queued to the device, not yet on the wire (a producer paces itself by it). */
size_t coproc_sim_outbox_frames(void);
/* Waits (bounded, real time) until every queued frame to the device has crossed the wire. */
bool coproc_sim_wait_sent(uint32_t max_real_ms);

/* How long the co-processor stays quiet after it echoed 0xAA, so the device has its receive DMA
 * armed before the first frame, in kernel ticks (default 150). */
void coproc_sim_set_post_sync_quiet(uint32_t ms);
/* How long a normal start takes before the co-processor asks for a sync, in kernel ticks
 * (default 50). */
void coproc_sim_set_boot_time(uint32_t ms);

/* ---- Bootloader persona ----
 * With boot-select low at the end of a reset the co-processor starts its bootloader instead of
 * its application: the intercom link stays silent and the persona set here runs (null: none, the
 * co-processor just sits in its bootloader). The bootloader console itself is USART2. */
typedef struct {
    void (*enter)(void* ctx); /* called on the simulator's thread when the bootloader starts */
    void (*leave)(void* ctx); /* called when a reset ends it */
    void* ctx;
} CoprocSimBootloader;
void coproc_sim_set_bootloader(const CoprocSimBootloader* bootloader);

/* ---- Channel 3: status lights ---- */

/* The status-light commands received, oldest first (a 4-byte command: preset, b, g, r). */
typedef struct {
    uint8_t preset;
    uint8_t b, g, r;
    uint64_t tick; /* kernel tick at which it arrived */
} CoprocSimLightsCommand;

/* The last command; false when none arrived since start. */
bool coproc_sim_lights_last(CoprocSimLightsCommand* command);
/* Commands since start (or the last clear). */
size_t coproc_sim_lights_count(void);
/* Copies up to `max` of the most recent commands, oldest first; answers the count copied. */
size_t coproc_sim_lights_history(CoprocSimLightsCommand* out, size_t max);
void coproc_sim_lights_clear(void);

#ifdef __cplusplus
}
#endif
