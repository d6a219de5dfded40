#pragma once

/* Types shared by the kernel wrappers, the threads and the event loop. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Outcome of an operation that correct use can meet. */
typedef enum : int32_t {
    RuvoStatusOk = 0,
    RuvoStatusError = -1,
    RuvoStatusErrorTimeout = -2,
    RuvoStatusErrorResource = -3,
    RuvoStatusErrorParameter = -4,
    RuvoStatusErrorNoMemory = -5,
    RuvoStatusErrorISR = -6,
} RuvoStatus;

/* Timeouts are kernel ticks (1 ms); this one waits without limit. */
#define RuvoWaitForever 0xFFFFFFFFU

/* Flag wait options (thread flags and event flags); the bits combine. */
typedef enum : uint32_t {
    RuvoFlagWaitAny = 0x00000000U,
    RuvoFlagWaitAll = 0x00000001U,
    RuvoFlagNoClear = 0x00000002U,
} RuvoFlag;

/* Flag operations answer errors as the RuvoStatus values read as unsigned words; bit 31 is
 * therefore never a usable flag. */
typedef enum : uint32_t {
    RuvoFlagError = 0x80000000U,
    RuvoFlagErrorUnknown = 0xFFFFFFFFU,
    RuvoFlagErrorTimeout = 0xFFFFFFFEU,
    RuvoFlagErrorResource = 0xFFFFFFFDU,
    RuvoFlagErrorParameter = 0xFFFFFFFCU,
    RuvoFlagErrorISR = 0xFFFFFFFAU,
} RuvoFlagErrorCode;

/* Kernel task handle. For a RuvoThread it is the thread object itself. */
typedef void* RuvoThreadId;

/* Event-loop events: a direction (In: something can be taken, Out: room to put) plus flags.
 * Kept as a plain word so that directions and flags combine. */
typedef uint32_t RuvoEventLoopEvent;
enum : uint32_t {
    RuvoEventLoopEventIn = 0x00000001U,
    RuvoEventLoopEventOut = 0x00000002U,
    RuvoEventLoopEventMask = 0x00000003U,
    RuvoEventLoopEventFlagEdge = 0x00000004U,
    RuvoEventLoopEventFlagOnce = 0x00000008U,
    RuvoEventLoopEventFlagMask = 0xFFFFFFFCU,
};

/* One subscription of an event loop; defined by the event loop. */
typedef struct RuvoEventLoopItem RuvoEventLoopItem;

/* Carried by every watchable object: the event-loop items watching it for In and Out events
 * (null when unwatched). Set and cleared only by the event loop, inside a critical section. */
typedef struct {
    RuvoEventLoopItem* item_in;
    RuvoEventLoopItem* item_out;
} RuvoEventLoopLink;

typedef RuvoEventLoopLink* (*RuvoEventLoopContractGetLink)(void* object);
/* Whether the event (In or Out) is still pending on the object. */
typedef bool (*RuvoEventLoopContractGetLevel)(void* object, RuvoEventLoopEvent event);

/* How an event loop reaches a watchable object. */
typedef struct {
    RuvoEventLoopContractGetLink get_link;
    RuvoEventLoopContractGetLevel get_level;
} RuvoEventLoopContract;

/* Implemented by the event loop. Called by the watched objects inside a critical section after
 * every change (In after something became available, Out after something was taken); cheap when
 * nothing watches and safe from interrupts. */
void ruvo_event_loop_link_notify(RuvoEventLoopLink* link, RuvoEventLoopEvent event);

#ifdef __cplusplus
}
#endif
