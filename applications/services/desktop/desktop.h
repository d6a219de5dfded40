#pragma once

/* The desktop: decides which application runs. The mode switch picks a default application per
 * position; every other change of application is asked of the desktop too, so that each one
 * covers the front display, stops the running application and starts the next. */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_DESKTOP "desktop"

typedef struct Desktop Desktop;

typedef enum {
    DesktopSwitchDirectionUp = 0,
    DesktopSwitchDirectionDown = 1,
    DesktopSwitchDirectionsCount = 2,
} DesktopSwitchDirection;

/* Service entry (thread "DesktopSrv"); never returns. */
int32_t desktop_srv(void* context);

/* Any thread: queues a start of `name` (a name or appid the loader knows) with `args` (may be
 * null) without waiting; false when three requests already wait (this one is dropped). */
bool desktop_replace_current_app(Desktop* desktop, const char* name, const char* args);
/* While pinned, switch moves are ignored and lost. */
void desktop_pin_current_app(Desktop* desktop, bool pin);
/* Direction of the last switch move: to a higher position is Down, else Up. */
DesktopSwitchDirection desktop_get_switch_direction(Desktop* desktop);

#ifdef __cplusplus
}
#endif
