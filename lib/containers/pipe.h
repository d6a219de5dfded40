#pragma once

/* Two-ended, bidirectional byte channel. Each party owns one end; bytes sent on one end arrive
 * on the other. Either end may be freed first: the pipe is then broken and the other end still
 * reads what was left. */

#include <stddef.h>

#include <ruvo/core/event_loop.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    PipeRoleAlice = 0,
    PipeRoleBob = 1,
} PipeRole;

typedef enum {
    PipeStateOpen = 0,
    PipeStateBroken = 1,
} PipeState;

typedef struct {
    size_t capacity;      /* bytes the end can hold unread */
    size_t trigger_level; /* bytes that must wait before a blocked reader or an edge watch wakes */
} PipeSideReceiveSettings;

typedef struct PipeSide PipeSide;

typedef struct {
    PipeSide* alices_side;
    PipeSide* bobs_side;
} PipeSideBundle;

typedef void (*PipeSideDataArrivedCallback)(PipeSide* pipe, void* context);
typedef void (*PipeSideSpaceFreedCallback)(PipeSide* pipe, void* context);
typedef void (*PipeSideBrokenCallback)(PipeSide* pipe, void* context);

/* Each direction's buffer is made with the settings of the end that receives from it. */
PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alice, PipeSideReceiveSettings bob);
PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level);

PipeState pipe_state(PipeSide* pipe);
/* The end must be detached from its event loop first. */
void pipe_free(PipeSide* pipe);

/* Waits as long as needed while the pipe is open; fewer bytes only once it is broken. */
size_t pipe_send(PipeSide* pipe, const void* data, size_t length);
size_t pipe_receive(PipeSide* pipe, void* data, size_t length);
/* Waits at most `timeout` ticks for a first byte, then takes what waits (up to `length`);
 * 0 after the time-out, or once the pipe is broken and empty. */
size_t pipe_receive_timeout(PipeSide* pipe, void* data, size_t length, uint32_t timeout);
size_t pipe_bytes_available(PipeSide* pipe);
size_t pipe_spaces_available(PipeSide* pipe);

/* Makes the end the calling thread's standard output and input. */
void pipe_install_as_stdio(PipeSide* pipe);

void pipe_attach_to_event_loop(PipeSide* pipe, RuvoEventLoop* loop);
void pipe_detach_from_event_loop(PipeSide* pipe);
void pipe_set_callback_context(PipeSide* pipe, void* context);
/* `event` carries only event-loop flags (Edge, Once); the end must be attached. A null callback
 * removes the watch. */
void pipe_set_data_arrived_callback(
    PipeSide* pipe, PipeSideDataArrivedCallback callback, RuvoEventLoopEvent event
);
/* Runs when the other end has taken bytes, so that room appeared for sending; `event` as above. */
void pipe_set_space_freed_callback(
    PipeSide* pipe, PipeSideSpaceFreedCallback callback, RuvoEventLoopEvent event
);
/* Runs once the other end is freed; a level watch keeps firing while the pipe stays broken, so
 * the callback detaches or frees the end, or the Edge flag is used. */
void pipe_set_broken_callback(
    PipeSide* pipe, PipeSideBrokenCallback callback, RuvoEventLoopEvent event
);

/* Copies bytes from `source` to `destination` (null: dropped) until `terminator`, which is not
 * copied. False when the source ends first or the destination takes fewer bytes. */
bool pipe_copy_until(PipeSide* source, PipeSide* destination, const char* terminator);

#ifdef __cplusplus
}
#endif
