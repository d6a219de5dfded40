/*
 * Runs callbacks on one owner thread, which sleeps on a single task-notification slot until a flag
 * is raised or a timer or tick is due. A watched object reports a change through its link; the
 * item found there joins the waiting list and wakes the loop. Pended callbacks, custom events,
 * timer requests and stop are further flags of the same slot. The waiting list and the custom
 * event bits are shared and need critical sections, while the tree, the tick and the pending queue
 * belong to the owner thread. A loop can be freed only when stopped and without subscriptions.
 */
#include "event_loop.h"

#include <stdlib.h>

#include <map>
#include <new>

#include <FreeRTOS.h>
#include <task.h>

#include "check.h"
#include "event_loop_i.h"
#include "event_flag.h"
#include "kernel.h"
#include "log.h"
#include "message_queue.h"
#include "semaphore.h"
#include "stream_buffer.h"
#include "thread.h"

#define TAG "RuvoEventLoop"

/* Slot 2 of every task's notifications belongs to its event loop. */
#define RUVO_EVENT_LOOP_NOTIFY_INDEX 2

// An item is reachable from the tree, from the object's link and, while queued, from the waiting
// list. Unsubscribing has to cut all three before the memory is freed.
struct RuvoEventLoopItem {
    RuvoEventLoop* owner; /* null: unsubscribed during its own callback, freed after it */
    RuvoEventLoopEvent event;
    void* object;
    const RuvoEventLoopContract* contract;
    RuvoEventLoopEventCallback callback;
    void* callback_context;
    RuvoEventLoopItem* waiting_next;
    bool waiting;
};

/* Loop data lives on the firmware heap, the map's nodes included. */
template <typename T> struct RuvoEventLoopAllocator {
    using value_type = T;
    RuvoEventLoopAllocator() = default;
    template <typename U> RuvoEventLoopAllocator(const RuvoEventLoopAllocator<U>&) {}
    T* allocate(size_t count) {
        T* memory = (T*)malloc(count * sizeof(T));
        ruvo_check(memory);
        return memory;
    }
    void deallocate(T* memory, size_t) {
        free(memory);
    }
    template <typename U> bool operator==(const RuvoEventLoopAllocator<U>&) const {
        return true;
    }
};

// Keyed by the object's address, so a loop has at most one subscription per object, whatever the
// direction.
typedef std::map<
    void*,
    RuvoEventLoopItem*,
    std::less<void*>,
    RuvoEventLoopAllocator<std::pair<void* const, RuvoEventLoopItem*>>>
    RuvoEventLoopTree;

typedef struct RuvoEventLoopPendingItem {
    RuvoEventLoopPendingCallback callback;
    void* context;
    struct RuvoEventLoopPendingItem* next;
} RuvoEventLoopPendingItem;

typedef struct {
    uint32_t interval;
    uint32_t prev_time;
    RuvoEventLoopTickCallback callback;
    void* callback_context;
} RuvoEventLoopTick;

typedef struct {
    uint32_t events; /* shared with other threads and interrupts: critical sections only */
    RuvoEventLoopCustomCallback callback;
    void* context;
} RuvoEventLoopCustom;

struct RuvoEventLoop {
    RuvoThreadId thread_id;
    RuvoEventLoopState state;
    // Set only while an item is being served, so that unsubscribe can tell that its memory is
    // still in use.
    RuvoEventLoopItem* current_item;
    RuvoEventLoopTree tree;
    /* shared with other threads and interrupts: critical sections only */
    struct {
        RuvoEventLoopItem* head;
        RuvoEventLoopItem* tail;
    } waiting_list;
    RuvoEventLoopTimers timers;
    struct {
        RuvoEventLoopPendingItem* head;
        RuvoEventLoopPendingItem* tail;
    } pending_queue;
    RuvoEventLoopTick tick;
    RuvoEventLoopCustom custom;
};

// Flags are ORed into the slot, so several raises before the loop wakes merge into one wake-up.
// Handlers must therefore look at their queue or bits and not count wake-ups.
static void event_loop_raise(RuvoEventLoop* loop, uint32_t flags) {
    TaskHandle_t task = (TaskHandle_t)loop->thread_id;
    if (xPortIsInsideInterrupt()) {
        BaseType_t woken = pdFALSE;
        xTaskGenericNotifyFromISR(
            task, RUVO_EVENT_LOOP_NOTIFY_INDEX, flags, eSetBits, NULL, &woken
        );
        portYIELD_FROM_ISR(woken);
    } else {
        xTaskGenericNotify(task, RUVO_EVENT_LOOP_NOTIFY_INDEX, flags, eSetBits, NULL);
    }
}

// Compares the calling thread with the one that allocated the loop. Stop and custom events skip
// this test, since they use only the notification slot and locked data.
void ruvo_event_loop_check_owner(const RuvoEventLoop* loop) {
    ruvo_check(loop);
    ruvo_check(loop->thread_id == ruvo_thread_get_current_id());
}

RuvoEventLoopTimers* ruvo_event_loop_get_timers(RuvoEventLoop* loop) {
    return &loop->timers;
}

void ruvo_event_loop_raise_timer(RuvoEventLoop* loop) {
    event_loop_raise(loop, RuvoEventLoopFlagTimer);
}

/* Inside a critical section. */
static void event_loop_item_notify(RuvoEventLoopItem* item) {
    RuvoEventLoop* loop = item->owner;
    // Repeated changes keep a single entry: three messages put before the loop wakes queue the
    // item once, and for a level watch the check after the callback brings it back for the rest.
    if (!item->waiting) {
        item->waiting = true;
        item->waiting_next = NULL;
        if (loop->waiting_list.tail) {
            loop->waiting_list.tail->waiting_next = item;
        } else {
            loop->waiting_list.head = item;
        }
        loop->waiting_list.tail = item;
    }
    event_loop_raise(loop, RuvoEventLoopFlagEvent);
}

/* Inside a critical section. */
static RuvoEventLoopItem* event_loop_waiting_pop(RuvoEventLoop* loop) {
    RuvoEventLoopItem* item = loop->waiting_list.head;
    if (item) {
        loop->waiting_list.head = item->waiting_next;
        if (!loop->waiting_list.head)
            loop->waiting_list.tail = NULL;
        item->waiting_next = NULL;
        // Cleared before the callback runs, so a change during the callback queues the item again.
        item->waiting = false;
    }
    return item;
}

/* Inside a critical section. */
static void event_loop_waiting_remove(RuvoEventLoop* loop, RuvoEventLoopItem* item) {
    RuvoEventLoopItem* previous = NULL;
    for (RuvoEventLoopItem* it = loop->waiting_list.head; it; it = it->waiting_next) {
        if (it == item) {
            if (previous) {
                previous->waiting_next = item->waiting_next;
            } else {
                loop->waiting_list.head = item->waiting_next;
            }
            if (loop->waiting_list.tail == item)
                loop->waiting_list.tail = previous;
            break;
        }
        previous = it;
    }
    item->waiting_next = NULL;
    item->waiting = false;
}

static RuvoEventLoopItem** event_loop_link_slot(RuvoEventLoopLink* link, RuvoEventLoopEvent event) {
    // Flags are masked off: In with Edge is 0x5, and 0x5 & 0x3 gives 1, the In slot. Neither
    // direction or both at once (0 or 3) crashes.
    switch (event & RuvoEventLoopEventMask) {
    case RuvoEventLoopEventIn:
        return &link->item_in;
    case RuvoEventLoopEventOut:
        return &link->item_out;
    default:
        ruvo_crash_fatal();
    }
}

void ruvo_event_loop_link_notify(RuvoEventLoopLink* link, RuvoEventLoopEvent event) {
    ruvo_check(link);
    RuvoEventLoopItem* item;
    if (event == RuvoEventLoopEventIn) {
        item = link->item_in;
    } else if (event == RuvoEventLoopEventOut) {
        item = link->item_out;
    } else {
        ruvo_crash_fatal();
    }
    if (item)
        event_loop_item_notify(item);
}

RuvoEventLoop* ruvo_event_loop_alloc(void) {
    RuvoEventLoop* loop = (RuvoEventLoop*)calloc(1, sizeof(RuvoEventLoop));
    ruvo_check(loop);
    // calloc only zeroes the memory; the map needs its constructor run in place, and
    // ruvo_event_loop_free calls the destructor by hand to match.
    new (&loop->tree) RuvoEventLoopTree();
    loop->thread_id = ruvo_thread_get_current_id();
    loop->state = RuvoEventLoopStateStopped;

    // A flag left in the slot by an earlier loop of this thread, such as a stop, would act on the
    // new one.
    xTaskGenericNotifyStateClear(NULL, RUVO_EVENT_LOOP_NOTIFY_INDEX);
    ulTaskGenericNotifyValueClear(NULL, RUVO_EVENT_LOOP_NOTIFY_INDEX, 0xFFFFFFFFU);
    return loop;
}

void ruvo_event_loop_free(RuvoEventLoop* loop) {
    ruvo_event_loop_check_owner(loop);
    ruvo_check(loop->state == RuvoEventLoopStateStopped);

    ruvo_event_loop_timers_apply_requests(&loop->timers);
    ruvo_check(!ruvo_event_loop_timers_any_started(&loop->timers));

    RUVO_CRITICAL_ENTER();
    bool waiting = loop->waiting_list.head != NULL;
    RUVO_CRITICAL_EXIT();
    ruvo_check(!waiting);
    /* A subscription left behind would stay in its object's link after the loop is gone. */
    ruvo_check(loop->tree.empty());
    loop->tree.~RuvoEventLoopTree();

    // Callbacks that never got their turn are dropped without being called.
    while (loop->pending_queue.head) {
        RuvoEventLoopPendingItem* pending = loop->pending_queue.head;
        loop->pending_queue.head = pending->next;
        free(pending);
    }

    uint32_t flags = ulTaskGenericNotifyValueClear(NULL, RUVO_EVENT_LOOP_NOTIFY_INDEX, 0xFFFFFFFFU);
    xTaskGenericNotifyStateClear(NULL, RUVO_EVENT_LOOP_NOTIFY_INDEX);
    flags &= RuvoEventLoopFlagAll;
    if (flags) {
        RUVO_LOG_D(TAG, "Some events were not processed: 0x%lx", (unsigned long)flags);
    }

    free(loop);
}

static bool event_loop_item_level(RuvoEventLoopItem* item) {
    return item->contract->get_level(item->object, item->event & RuvoEventLoopEventMask);
}

/* Serves the first waiting item with one callback at most. */
static void event_loop_process_waiting(RuvoEventLoop* loop) {
    RuvoEventLoopItem* item;
    {
        RUVO_CRITICAL_ENTER();
        item = event_loop_waiting_pop(loop);
        RUVO_CRITICAL_EXIT();
    }
    if (!item)
        return;

    bool edge = (item->event & RuvoEventLoopEventFlagEdge) != 0;
    bool once = (item->event & RuvoEventLoopEventFlagOnce) != 0;
    RuvoEventLoopProcessStatus status = RuvoEventLoopProcessStatusComplete;

    // Set before a one-shot unsubscribe, which would otherwise free the item whose callback is
    // called next.
    loop->current_item = item;
    if (edge) {
        // Dropping the watch before the call lets the callback subscribe the same object again.
        if (once)
            ruvo_event_loop_unsubscribe(loop, item->object);
        item->callback(item->object, item->callback_context);
    } else if (event_loop_item_level(item)) {
        /* A one-shot watch is dropped only when its callback really runs. */
        if (once)
            ruvo_event_loop_unsubscribe(loop, item->object);
        item->callback(item->object, item->callback_context);
        /* The callback may have unsubscribed and freed the object: no second look then. */
        if (item->owner && event_loop_item_level(item)) {
            status = RuvoEventLoopProcessStatusIncomplete;
        }
    }
    loop->current_item = NULL;

    if (!item->owner)
        status = RuvoEventLoopProcessStatusFreeLater;

    switch (status) {
    case RuvoEventLoopProcessStatusComplete:
        break;
    case RuvoEventLoopProcessStatusIncomplete: {
        RUVO_CRITICAL_ENTER();
        // The item goes to the tail, so objects take turns. If A has three messages, B has one and
        // each callback takes one, the order is A, B, A, A.
        event_loop_item_notify(item);
        RUVO_CRITICAL_EXIT();
        break;
    }
    case RuvoEventLoopProcessStatusFreeLater:
        free(item);
        break;
    default:
        ruvo_crash_fatal();
    }

    {
        RUVO_CRITICAL_ENTER();
        // One wake-up serves one item; raising the flag again handles the rest after timers,
        // pended callbacks and custom events had a chance to run.
        if (loop->waiting_list.head)
            event_loop_raise(loop, RuvoEventLoopFlagEvent);
        RUVO_CRITICAL_EXIT();
    }
}

static void event_loop_process_pending(RuvoEventLoop* loop) {
    while (loop->pending_queue.head) {
        RuvoEventLoopPendingItem* pending = loop->pending_queue.head;
        loop->pending_queue.head = pending->next;
        if (!loop->pending_queue.head)
            loop->pending_queue.tail = NULL;
        RuvoEventLoopPendingCallback callback = pending->callback;
        void* context = pending->context;
        // The node is unlinked and freed before the call, so the callback may pend more work. That
        // work runs in this same pass, since the loop goes on until the queue is empty.
        free(pending);
        callback(context);
    }
}

static void event_loop_process_custom(RuvoEventLoop* loop) {
    // Bits set before a callback exists stay stored; installing one raises the flag again.
    if (!loop->custom.callback)
        return;
    RUVO_CRITICAL_ENTER();
    // Reading and zeroing in one critical section loses no bit set in between. Events 0x1 and 0x4
    // set before the wake-up arrive as one call with 0x5.
    uint32_t events = loop->custom.events;
    loop->custom.events = 0;
    RUVO_CRITICAL_EXIT();
    loop->custom.callback(events, loop->custom.context);
}

static uint32_t event_loop_tick_time_to_next(const RuvoEventLoop* loop) {
    if (!loop->tick.callback)
        return RuvoWaitForever;
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 gives
    // 0x20, so an interval of 100 leaves 68.
    uint32_t elapsed = ruvo_get_tick() - loop->tick.prev_time;
    if (elapsed >= loop->tick.interval)
        return 0;
    uint32_t remaining = loop->tick.interval - elapsed;
    // 0xFFFFFFFF would mean waiting without limit, so that one value is shortened by a tick.
    return remaining == RuvoWaitForever ? RuvoWaitForever - 1 : remaining;
}

static void event_loop_process_tick(RuvoEventLoop* loop) {
    if (!loop->tick.callback)
        return;
    // With interval 100, a period begun at 1000 and the time at 1350, three passes call back and
    // move the start to 1100, 1200 and 1300; the next call is due at 1400.
    if (ruvo_get_tick() - loop->tick.prev_time < loop->tick.interval)
        return;
    /* Exactly one period further, so a late loop catches up and keeps the cadence. */
    loop->tick.prev_time += loop->tick.interval;
    loop->tick.callback(loop->tick.callback_context);
}

/* Work queued before an earlier stop must not wait for an unrelated wake-up. */
static void event_loop_raise_leftover(RuvoEventLoop* loop) {
    uint32_t flags = 0;
    RUVO_CRITICAL_ENTER();
    if (loop->waiting_list.head)
        flags |= RuvoEventLoopFlagEvent;
    if (loop->custom.callback && loop->custom.events)
        flags |= RuvoEventLoopFlagCustom;
    RUVO_CRITICAL_EXIT();
    if (ruvo_event_loop_timers_any_queued(&loop->timers))
        flags |= RuvoEventLoopFlagTimer;
    if (loop->pending_queue.head)
        flags |= RuvoEventLoopFlagPending;
    if (flags)
        event_loop_raise(loop, flags);
}

void ruvo_event_loop_run(RuvoEventLoop* loop) {
    ruvo_event_loop_check_owner(loop);
    RuvoThread* thread = ruvo_thread_get_current();
    ruvo_check(thread);

    bool own_signal_callback = false;
    // An already installed signal callback is kept; then the exit signal stops the loop only if
    // that callback sees to it.
    if (!ruvo_thread_get_signal_callback(thread)) {
        ruvo_thread_set_signal_callback(thread, ruvo_event_loop_signal_callback, loop);
        own_signal_callback = true;
    }
    if (loop->tick.callback)
        loop->tick.prev_time = ruvo_get_tick();
    loop->state = RuvoEventLoopStateRunning;
    event_loop_raise_leftover(loop);

    while (true) {
        uint32_t timeout = ruvo_event_loop_timers_time_to_next(&loop->timers);
        uint32_t tick_timeout = event_loop_tick_time_to_next(loop);
        if (tick_timeout < timeout)
            timeout = tick_timeout;

        uint32_t flags = 0;
        // Nothing is cleared on entry, so flags raised before the wait end it at once. On exit all
        // loop flags are taken together.
        if (xTaskGenericNotifyWait(
                RUVO_EVENT_LOOP_NOTIFY_INDEX, 0, RuvoEventLoopFlagAll, &flags, timeout
            ) == pdTRUE) {
            // Stop wins over the other flags of the same wake-up, which are already cleared. Their
            // work stays queued, and event_loop_raise_leftover raises them again on the next run.
            if (flags & RuvoEventLoopFlagStop) {
                loop->state = RuvoEventLoopStateStopped;
                if (own_signal_callback &&
                    ruvo_thread_get_signal_callback(thread) == ruvo_event_loop_signal_callback) {
                    ruvo_thread_set_signal_callback(thread, NULL, NULL);
                }
                return;
            }
            if (flags & RuvoEventLoopFlagEvent)
                event_loop_process_waiting(loop);
            if (flags & RuvoEventLoopFlagTimer)
                ruvo_event_loop_timers_apply_requests(&loop->timers);
            if (flags & RuvoEventLoopFlagPending)
                event_loop_process_pending(loop);
            if (flags & RuvoEventLoopFlagCustom)
                event_loop_process_custom(loop);
        }

        // A pass in which a timer fired skips the tick. A tick that is due gives the next wait a
        // timeout of zero, so it is only put off.
        if (!ruvo_event_loop_timers_fire_expired(&loop->timers)) {
            event_loop_process_tick(loop);
        }
    }
}

static void event_loop_subscribe(
    RuvoEventLoop* loop,
    void* object,
    const RuvoEventLoopContract* contract,
    RuvoEventLoopEvent event,
    RuvoEventLoopEventCallback callback,
    void* context
) {
    ruvo_event_loop_check_owner(loop);
    ruvo_check(object);
    ruvo_check(callback);
    ruvo_check(contract);
    // Watching both In and Out of one object from the same loop is refused here; a second loop may
    // take the other direction.
    ruvo_check(loop->tree.find(object) == loop->tree.end());

    RuvoEventLoopLink* link = contract->get_link(object);
    ruvo_check(link);

    RuvoEventLoopItem* item = (RuvoEventLoopItem*)calloc(1, sizeof(RuvoEventLoopItem));
    ruvo_check(item);
    item->owner = loop;
    item->event = event;
    item->object = object;
    item->contract = contract;
    item->callback = callback;
    item->callback_context = context;
    loop->tree.emplace(object, item);

    RUVO_CRITICAL_ENTER();
    RuvoEventLoopItem** slot = event_loop_link_slot(link, event);
    /* One loop per direction. */
    ruvo_check(*slot == NULL);
    *slot = item;
    // Objects report changes only, so data already there would go unnoticed. A level watch is
    // queued at once if its condition holds; an edge watch waits for the next change.
    if (!(event & RuvoEventLoopEventFlagEdge) && event_loop_item_level(item)) {
        event_loop_item_notify(item);
    }
    RUVO_CRITICAL_EXIT();
}

void ruvo_event_loop_subscribe_message_queue(
    RuvoEventLoop* loop,
    RuvoMessageQueue* queue,
    RuvoEventLoopEvent event,
    RuvoEventLoopEventCallback callback,
    void* context
) {
    event_loop_subscribe(
        loop, queue, &ruvo_message_queue_event_loop_contract, event, callback, context
    );
}

void ruvo_event_loop_subscribe_stream_buffer(
    RuvoEventLoop* loop,
    RuvoStreamBuffer* buffer,
    RuvoEventLoopEvent event,
    RuvoEventLoopEventCallback callback,
    void* context
) {
    event_loop_subscribe(
        loop, buffer, &ruvo_stream_buffer_event_loop_contract, event, callback, context
    );
}

void ruvo_event_loop_subscribe_semaphore(
    RuvoEventLoop* loop,
    RuvoSemaphore* semaphore,
    RuvoEventLoopEvent event,
    RuvoEventLoopEventCallback callback,
    void* context
) {
    event_loop_subscribe(
        loop, semaphore, &ruvo_semaphore_event_loop_contract, event, callback, context
    );
}

void ruvo_event_loop_subscribe_event_flag(
    RuvoEventLoop* loop,
    RuvoEventFlag* flag,
    RuvoEventLoopEvent event,
    RuvoEventLoopEventCallback callback,
    void* context
) {
    event_loop_subscribe(
        loop, flag, &ruvo_event_flag_event_loop_contract, event, callback, context
    );
}

// The object must still exist, since its link is reached through it. Call this before freeing the
// object.
void ruvo_event_loop_unsubscribe(RuvoEventLoop* loop, void* object) {
    ruvo_event_loop_check_owner(loop);
    ruvo_check(object);
    auto found = loop->tree.find(object);
    ruvo_check(found != loop->tree.end());
    RuvoEventLoopItem* item = found->second;
    ruvo_check(item->owner == loop);
    RuvoEventLoopLink* link = item->contract->get_link(object);

    // Clearing the link and leaving the waiting list happen in one step, so no interrupt can queue
    // the item again before it is freed.
    RUVO_CRITICAL_ENTER();
    RuvoEventLoopItem** slot = event_loop_link_slot(link, item->event);
    ruvo_check(*slot == item);
    *slot = NULL;
    if (item->waiting)
        event_loop_waiting_remove(loop, item);
    RUVO_CRITICAL_EXIT();

    loop->tree.erase(found);
    // During its own callback the item is still needed by event_loop_process_waiting, so it is
    // only marked by a null owner and freed there.
    if (loop->current_item == item) {
        item->owner = NULL;
    } else {
        free(item);
    }
}

bool ruvo_event_loop_is_subscribed(RuvoEventLoop* loop, void* object) {
    ruvo_event_loop_check_owner(loop);
    ruvo_check(object);
    // Answers false inside a one-shot callback, as the watch is already dropped.
    return loop->tree.find(object) != loop->tree.end();
}

void ruvo_event_loop_maybe_unsubscribe(RuvoEventLoop* loop, void* object) {
    if (ruvo_event_loop_is_subscribed(loop, object))
        ruvo_event_loop_unsubscribe(loop, object);
}

void ruvo_event_loop_pend_callback(
    RuvoEventLoop* loop, RuvoEventLoopPendingCallback callback, void* context
) {
    // Owner thread only, which is why the queue has no lock. Callbacks run in the order they were
    // pended, later from the loop and not inside this call.
    ruvo_event_loop_check_owner(loop);
    ruvo_check(callback);

    RuvoEventLoopPendingItem* pending =
        (RuvoEventLoopPendingItem*)calloc(1, sizeof(RuvoEventLoopPendingItem));
    ruvo_check(pending);
    pending->callback = callback;
    pending->context = context;
    if (loop->pending_queue.tail) {
        loop->pending_queue.tail->next = pending;
    } else {
        loop->pending_queue.head = pending;
    }
    loop->pending_queue.tail = pending;
    event_loop_raise(loop, RuvoEventLoopFlagPending);
}

void ruvo_event_loop_set_custom_event_callback(
    RuvoEventLoop* loop, RuvoEventLoopCustomCallback callback, void* context
) {
    ruvo_event_loop_check_owner(loop);
    ruvo_check(callback);
    loop->custom.callback = callback;
    loop->custom.context = context;

    RUVO_CRITICAL_ENTER();
    bool pending = loop->custom.events != 0;
    RUVO_CRITICAL_EXIT();
    if (pending)
        event_loop_raise(loop, RuvoEventLoopFlagCustom);
}

void ruvo_event_loop_tick_set(
    RuvoEventLoop* loop, uint32_t interval, RuvoEventLoopTickCallback callback, void* context
) {
    ruvo_event_loop_check_owner(loop);
    // A null callback switches the tick off, and only then may the interval be 0.
    ruvo_check(!callback || interval != 0);
    loop->tick.interval = interval;
    loop->tick.callback = callback;
    loop->tick.callback_context = context;
    loop->tick.prev_time = ruvo_get_tick();
}

void ruvo_event_loop_stop(RuvoEventLoop* loop) {
    // Other threads and interrupts may call this. A running callback finishes first; a stop raised
    // while the loop is not running ends its next run at once.
    ruvo_check(loop);
    event_loop_raise(loop, RuvoEventLoopFlagStop);
}

void ruvo_event_loop_set_custom_event(RuvoEventLoop* loop, uint32_t events) {
    ruvo_check(loop);
    RUVO_CRITICAL_ENTER();
    // Bits go in before the flag is raised, so the woken loop finds them.
    loop->custom.events |= events;
    RUVO_CRITICAL_EXIT();
    event_loop_raise(loop, RuvoEventLoopFlagCustom);
}

bool ruvo_event_loop_signal_callback(uint32_t signal, void* arg, void* context) {
    (void)arg;
    // The context is the loop given at installation. Signals other than exit change nothing and
    // answer false.
    ruvo_check(context);
    if (signal == RuvoSignalExit) {
        ruvo_event_loop_stop((RuvoEventLoop*)context);
        return true;
    }
    return false;
}
