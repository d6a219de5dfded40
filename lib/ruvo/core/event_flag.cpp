/*
 * Keeps a statically created FreeRTOS event group and an event-loop link in one heap object. Set
 * and clear pick the task or the interrupt form of the kernel call, then tell the link that bits
 * arrived (In) or were taken (Out). A successful wait reports Out as well. Through the contract at
 * the end an event loop reaches the link and the current level without knowing the layout.
 */
#include "event_flag.h"

#include "check.h"
#include "primitive_i.h"

#include <FreeRTOS.h>
#include <event_groups.h>
#include <stdlib.h>

struct RuvoEventFlag {
    StaticEventGroup_t container;
    RuvoEventLoopLink event_loop_link;
};

// Static creation answers the address of the container as the handle, so it is computed instead of
// stored.
static EventGroupHandle_t event_flag_handle(RuvoEventFlag* flag) {
    return (EventGroupHandle_t)&flag->container;
}

RuvoEventFlag* ruvo_event_flag_alloc(void) {
    ruvo_check(!ruvo_kernel_is_irq_or_masked());
    RuvoEventFlag* flag = (RuvoEventFlag*)calloc(1, sizeof(RuvoEventFlag));
    ruvo_check(xEventGroupCreateStatic(&flag->container) == event_flag_handle(flag));
    return flag;
}

void ruvo_event_flag_free(RuvoEventFlag* flag) {
    ruvo_check(!ruvo_kernel_is_irq_or_masked());
    ruvo_check(flag);
    // A subscribed event loop still holds a pointer to this object, so it has to unsubscribe
    // before the flag is freed.
    ruvo_check(!ruvo_primitive_is_linked(&flag->event_loop_link));
    vEventGroupDelete(event_flag_handle(flag));
    free(flag);
}

uint32_t ruvo_event_flag_set(RuvoEventFlag* flag, uint32_t flags) {
    ruvo_check(flag);
    ruvo_check((flags & ~RUVO_EVENT_FLAG_MASK) == 0);
    EventGroupHandle_t handle = event_flag_handle(flag);
    uint32_t rflags;

    /* The set and its notification are seen together. */
    RUVO_CRITICAL_ENTER();
    if (ruvo_kernel_is_irq_or_masked()) {
        BaseType_t woken = pdFALSE;
        // The interrupt form queues a command for the kernel's timer task and fails when that
        // queue is full.
        if (xEventGroupSetBitsFromISR(handle, flags, &woken) == pdFAIL) {
            rflags = RuvoFlagErrorResource;
        } else {
            rflags = flags;
            portYIELD_FROM_ISR(woken);
        }
    } else {
        rflags = xEventGroupSetBits(handle, flags);
    }
    // A blocked waiter may have taken and cleared the bits inside the kernel call. With none of
    // them left there is nothing to announce.
    if (rflags & flags) {
        ruvo_event_loop_link_notify(&flag->event_loop_link, RuvoEventLoopEventIn);
    }
    RUVO_CRITICAL_EXIT();
    return rflags;
}

uint32_t ruvo_event_flag_clear(RuvoEventFlag* flag, uint32_t flags) {
    ruvo_check(flag);
    ruvo_check((flags & ~RUVO_EVENT_FLAG_MASK) == 0);
    EventGroupHandle_t handle = event_flag_handle(flag);
    uint32_t rflags;

    RUVO_CRITICAL_ENTER();
    if (ruvo_kernel_is_irq_or_masked()) {
        rflags = xEventGroupGetBitsFromISR(handle);
        if (xEventGroupClearBitsFromISR(handle, flags) == pdFAIL) {
            rflags = RuvoFlagErrorResource;
        } else {
            portYIELD_FROM_ISR(pdTRUE);
        }
    } else {
        rflags = xEventGroupClearBits(handle, flags);
    }
    if (rflags & flags) {
        ruvo_event_loop_link_notify(&flag->event_loop_link, RuvoEventLoopEventOut);
    }
    RUVO_CRITICAL_EXIT();
    return rflags;
}

uint32_t ruvo_event_flag_get(RuvoEventFlag* flag) {
    ruvo_check(flag);
    if (ruvo_kernel_is_irq_or_masked()) {
        return xEventGroupGetBitsFromISR(event_flag_handle(flag));
    }
    return xEventGroupGetBits(event_flag_handle(flag));
}

uint32_t
ruvo_event_flag_wait(RuvoEventFlag* flag, uint32_t flags, uint32_t options, uint32_t timeout) {
    ruvo_check(!ruvo_kernel_is_irq_or_masked());
    ruvo_check(flag);
    ruvo_check((flags & ~RUVO_EVENT_FLAG_MASK) == 0);

    const bool wait_all = (options & RuvoFlagWaitAll) != 0;
    const BaseType_t clear_on_exit = (options & RuvoFlagNoClear) ? pdFALSE : pdTRUE;
    uint32_t rflags = xEventGroupWaitBits(
        event_flag_handle(flag), flags, clear_on_exit, wait_all ? pdTRUE : pdFALSE, timeout
    );

    // The kernel answers the current bits on a timeout too, so success is tested here. With flags
    // 0x3 and bits 0x1, a wait for any succeeds and answers 0x1, a wait for all fails.
    const bool satisfied = wait_all ? (rflags & flags) == flags : (rflags & flags) != 0;
    if (!satisfied) {
        return timeout != 0 ? RuvoFlagErrorTimeout : RuvoFlagErrorResource;
    }
    ruvo_primitive_notify(&flag->event_loop_link, RuvoEventLoopEventOut);
    return rflags;
}

static RuvoEventLoopLink* event_flag_event_loop_get_link(void* object) {
    return &((RuvoEventFlag*)object)->event_loop_link;
}

static bool event_flag_event_loop_get_level(void* object, RuvoEventLoopEvent event) {
    RuvoEventFlag* flag = (RuvoEventFlag*)object;
    ruvo_check(flag);
    ruvo_check(event == RuvoEventLoopEventIn || event == RuvoEventLoopEventOut);
    const uint32_t bits = ruvo_event_flag_get(flag) & RUVO_EVENT_FLAG_MASK;
    if (event == RuvoEventLoopEventIn) {
        return bits != 0;
    }
    // Out stays pending until all 24 bits are set.
    return bits != RUVO_EVENT_FLAG_MASK;
}

const RuvoEventLoopContract ruvo_event_flag_event_loop_contract = {
    .get_link = event_flag_event_loop_get_link,
    .get_level = event_flag_event_loop_get_level,
};
