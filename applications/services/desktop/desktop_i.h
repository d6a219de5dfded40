#pragma once

/* Inside of the desktop: its state, queues and timers. */

#include "desktop.h"

#include <input.h>
#include <loader.h>

#include "core/event_loop.h"
#include "core/event_loop_timer.h"
#include "core/message_queue.h"
#include "core/semaphore.h"
#include "core/string.h"
#include "desktop_overlay.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DESKTOP_INPUT_QUEUE_SIZE 8
#define DESKTOP_START_QUEUE_SIZE 3
#define DESKTOP_SWITCH_DELAY_MS  300
#define DESKTOP_START_DELAY_MS   300

/* Empty args: none. */
typedef struct {
    RuvoString* name;
    RuvoString* args;
} DesktopStartRequest;

typedef struct {
    const char* name;
    const char* args;
} DesktopDefaultApp;

struct Desktop {
    RuvoEventLoop* event_loop;
    RuvoSemaphore* exit_semaphore;
    RuvoMessageQueue* input_queue; /* of 1-byte switch positions */
    RuvoMessageQueue* start_queue; /* of DesktopStartRequest* */
    RuvoEventLoopTimer* switch_timer;
    RuvoEventLoopTimer* start_timer;
    RuvoString* error_message;
    Loader* loader;
    DesktopOverlay* overlay;
    DesktopStartRequest* current_request;
    InputSwitchPosition switch_pos;
    DesktopSwitchDirection switch_direction;
    bool pin_current_app; /* set by the application, read on the input thread: atomic accesses */
};

/* Indexed by switch position. */
extern const DesktopDefaultApp desktop_default_apps[5];

#ifdef __cplusplus
}
#endif
