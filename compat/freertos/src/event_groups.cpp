/* Event groups. A set resolves every waiter it satisfies at once (with the bits as they stood),
 * as the kernel does, so a clear right after the set cannot take the event away again. */

#include "kernel_internal.h"

#include "event_groups.h"

namespace freertos_host {

// State behind a handle. Once the group is created, its bits and waiters are touched only with
// g_mx held.
struct HostEventGroup {
    EventBits_t bits = 0;
    WaitList waiters;
    StaticEventGroup_t* handle = nullptr;
    // Serves as the handle when the caller supplies no buffer, so that handle dies with the group.
    StaticEventGroup_t own_handle{};
};

// Deletion zeroes both fields, so a caller's buffer still in place after its group is gone fails
// the assertion here.
static HostEventGroup* group_of(EventGroupHandle_t handle) {
    configASSERT(handle);
    auto* sg = reinterpret_cast<StaticEventGroup_t*>(handle);
    configASSERT(sg->ulDummyMagic == kHandleMagic && sg->pvDummyHost);
    return static_cast<HostEventGroup*>(sg->pvDummyHost);
}

// With bits 0x05 and wanted 0x06 the overlap is 0x04: enough for any, not for all.
static bool satisfied(EventBits_t bits, EventBits_t wanted, bool all) {
    return all ? (bits & wanted) == wanted : (bits & wanted) != 0;
}

static EventGroupHandle_t create_group(StaticEventGroup_t* sg) {
    auto* g = new HostEventGroup();
    if (!sg)
        sg = &g->own_handle;
    sg->pvDummyHost = g;
    sg->ulDummyMagic = kHandleMagic;
    g->handle = sg;
    return reinterpret_cast<EventGroupHandle_t>(sg);
}

} // namespace freertos_host

using namespace freertos_host;

extern "C" {

EventGroupHandle_t xEventGroupCreateStatic(StaticEventGroup_t* pxEventGroupBuffer) {
    configASSERT(pxEventGroupBuffer);
    return create_group(pxEventGroupBuffer);
}

EventGroupHandle_t xEventGroupCreate(void) {
    return create_group(nullptr);
}

void vEventGroupDelete(EventGroupHandle_t xEventGroup) {
    Lock lk(g_mx);
    enter_kernel(lk);
    HostEventGroup* g = group_of(xEventGroup);
    /* Waiters are released with the bits unset, as the kernel does. */
    for (HostTask* task : WaitList(g->waiters)) {
        // Ends the waiter's loop. Without it the task would block again on the list of a freed
        // group; with it, it returns eg_result and never touches the group.
        task->eg_satisfied = true;
        task->eg_result = 0;
        wake(task, false);
    }
    // Must come before the delete, since handle may point into the group itself.
    g->handle->pvDummyHost = nullptr;
    g->handle->ulDummyMagic = 0;
    delete g;
}

EventBits_t xEventGroupWaitBits(
    EventGroupHandle_t xEventGroup,
    const EventBits_t uxBitsToWaitFor,
    const BaseType_t xClearOnExit,
    const BaseType_t xWaitForAllBits,
    TickType_t xTicksToWait
) {
    // An empty mask would be met at once when waiting for all and never when waiting for any.
    configASSERT((uxBitsToWaitFor & eventEVENT_BITS_CONTROL_BYTES) == 0 && uxBitsToWaitFor != 0);
    Lock lk(g_mx);
    enter_kernel(lk);
    HostEventGroup* g = group_of(xEventGroup);
    const bool all = xWaitForAllBits != pdFALSE;
    const bool clear = xClearOnExit != pdFALSE;
    EventBits_t bits = g->bits;
    if (satisfied(bits, uxBitsToWaitFor, all)) {
        if (clear)
            g->bits &= ~uxBitsToWaitFor;
        // The copy taken before the clear is returned: bits 0x03, waiting for 0x01 with clear,
        // gives 0x03 and leaves 0x02.
        return bits;
    }
    if (xTicksToWait == 0)
        return bits;

    HostTask* task = current_task();
    // The request is kept in the task so that a later set can judge it and answer on the task's
    // behalf.
    task->eg_bits = uxBitsToWaitFor;
    task->eg_all = all;
    task->eg_clear = clear;
    task->eg_satisfied = false;
    const uint64_t deadline = deadline_after(xTicksToWait);
    // The deadline is absolute, so going round again after a wake that did not satisfy the request
    // does not lengthen the total wait.
    while (!task->eg_satisfied && !deadline_passed(deadline)) {
        block_current(lk, &g->waiters, deadline);
    }
    // The stored answer is used because the group's bits may have been cleared since, or the group
    // deleted.
    if (task->eg_satisfied)
        return task->eg_result;
    /* Timed out: the answer is the current word; a wait that is met now still clears. */
    bits = g->bits;
    if (clear && satisfied(bits, uxBitsToWaitFor, all))
        g->bits &= ~uxBitsToWaitFor;
    return bits;
}

EventBits_t xEventGroupSetBits(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToSet) {
    configASSERT((uxBitsToSet & eventEVENT_BITS_CONTROL_BYTES) == 0);
    Lock lk(g_mx);
    enter_kernel(lk);
    HostEventGroup* g = group_of(xEventGroup);
    g->bits |= uxBitsToSet;
    EventBits_t to_clear = 0;
    // Walks a copy, because wake() removes the task from g->waiters.
    for (HostTask* task : WaitList(g->waiters)) {
        if (satisfied(g->bits, task->eg_bits, task->eg_all)) {
            task->eg_result = g->bits;
            task->eg_satisfied = true;
            if (task->eg_clear)
                to_clear |= task->eg_bits;
            wake(task, false);
        }
    }
    // Clearing waits until every waiter has been judged. If two tasks wait for 0x01 and one clears
    // it, both get 0x01, then the bit drops and the setter is returned 0.
    g->bits &= ~to_clear;
    return g->bits;
}

EventBits_t xEventGroupClearBits(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToClear) {
    configASSERT((uxBitsToClear & eventEVENT_BITS_CONTROL_BYTES) == 0);
    Lock lk(g_mx);
    enter_kernel(lk);
    HostEventGroup* g = group_of(xEventGroup);
    EventBits_t old = g->bits;
    g->bits &= ~uxBitsToClear;
    return old;
}

// Takes g_mx but skips enter_kernel, so it neither waits for the kernel lock nor parks a suspended
// caller.
EventBits_t xEventGroupGetBitsFromISR(EventGroupHandle_t xEventGroup) {
    Lock lk(g_mx);
    return group_of(xEventGroup)->bits;
}

void vEventGroupSetBitsCallback(void* pvEventGroup, uint32_t ulBitsToSet) {
    xEventGroupSetBits(static_cast<EventGroupHandle_t>(pvEventGroup), ulBitsToSet);
}

void vEventGroupClearBitsCallback(void* pvEventGroup, uint32_t ulBitsToClear) {
    xEventGroupClearBits(static_cast<EventGroupHandle_t>(pvEventGroup), ulBitsToClear);
}

// The result tells whether the call was pended, not what the bits are; they change when the
// callback runs.
BaseType_t xEventGroupSetBitsFromISR(
    EventGroupHandle_t xEventGroup,
    const EventBits_t uxBitsToSet,
    BaseType_t* pxHigherPriorityTaskWoken
) {
    return xTimerPendFunctionCallFromISR(
        vEventGroupSetBitsCallback, xEventGroup, uxBitsToSet, pxHigherPriorityTaskWoken
    );
}

BaseType_t
xEventGroupClearBitsFromISR(EventGroupHandle_t xEventGroup, const EventBits_t uxBitsToClear) {
    return xTimerPendFunctionCallFromISR(
        vEventGroupClearBitsCallback, xEventGroup, uxBitsToClear, nullptr
    );
}

} // extern "C"
