#pragma once

/* Private helpers of the kernel-object wrappers. */

#include "core_defines.h"
#include "kernel.h"

/* Tells a watching event loop about a change; the link is read and notified as one step. */
static inline void ruvo_primitive_notify(RuvoEventLoopLink* link, RuvoEventLoopEvent event) {
    RUVO_CRITICAL_ENTER();
    ruvo_event_loop_link_notify(link, event);
    RUVO_CRITICAL_EXIT();
}

static inline bool ruvo_primitive_is_linked(const RuvoEventLoopLink* link) {
    return link->item_in != NULL || link->item_out != NULL;
}
