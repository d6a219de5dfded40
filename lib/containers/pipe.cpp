/*
 * Joins two ends through a pair of stream buffers, one for each direction, so that what one end
 * sends the other receives. Both ends point to one heap record whose semaphore counts tell if the
 * pipe is open: the first pipe_free takes the counts, the last one frees the record and the
 * buffers. Freeing an end wakes nobody who waits on a buffer, so blocking calls wait in slices and
 * look at the counts between them. For callbacks, an end is attached to a loop, then given its
 * watches, and detached again before it is freed.
 */
#include "pipe.h"

#include <stdlib.h>
#include <string.h>

#include <ruvo/core/check.h>
#include <ruvo/core/kernel.h>
#include <ruvo/core/mutex.h>
#include <ruvo/core/semaphore.h>
#include <ruvo/core/stream_buffer.h>
#include <ruvo/core/thread.h>

/* Blocking sends and receives look at the pipe state at least this often (ticks). */
#define PIPE_STATE_CHECK_PERIOD 100

typedef struct {
    /* Both are taken together when the first end goes, so the pipe is open exactly while the
     * count of instance_count is 1. */
    RuvoSemaphore* instance_count;
    RuvoSemaphore* bobs_instance_count;
    // Makes taking both counts one step, so no end that goes finds one count taken and the other
    // not.
    RuvoMutex* state_transition;
    /* Ends still inside pipe_free or not yet freed: the last one out frees the shared part, so
     * no end releases the mutex after the other end freed it. */
    int ends;
} PipeShared;

struct PipeSide {
    PipeRole role;
    PipeShared* shared;
    RuvoStreamBuffer* sending;
    RuvoStreamBuffer* receiving;
    // NULL while detached. Setting a watch needs it non-null, attaching and freeing need it NULL.
    RuvoEventLoop* event_loop;
    void* callback_context;
    PipeSideDataArrivedCallback on_data_arrived;
    PipeSideSpaceFreedCallback on_space_freed;
    PipeSideBrokenCallback on_pipe_broken;
    // Longest single wait on a buffer, in ticks, and so about how late a blocked call notices that
    // the other end went.
    uint32_t state_check_period;
};

static PipeSide* pipe_side_alloc(
    PipeRole role, PipeShared* shared, RuvoStreamBuffer* sending, RuvoStreamBuffer* receiving
) {
    // Zeroed memory matters: the end starts detached and without callbacks, which
    // pipe_attach_to_event_loop and pipe_free check or rely on.
    PipeSide* side = (PipeSide*)calloc(1, sizeof(PipeSide));
    ruvo_check(side);
    side->role = role;
    side->shared = shared;
    side->sending = sending;
    side->receiving = receiving;
    side->state_check_period = PIPE_STATE_CHECK_PERIOD;
    return side;
}

PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alice, PipeSideReceiveSettings bob) {
    RuvoStreamBuffer* alice_to_bob = ruvo_stream_buffer_alloc(bob.capacity, bob.trigger_level);
    RuvoStreamBuffer* bob_to_alice = ruvo_stream_buffer_alloc(alice.capacity, alice.trigger_level);

    PipeShared* shared = (PipeShared*)calloc(1, sizeof(PipeShared));
    ruvo_check(shared);
    // Both semaphores start full, 1 of 1. Full means open for pipe_state, and leaves no room for a
    // release, so an Out watch on them stays quiet until pipe_free takes the count.
    shared->instance_count = ruvo_semaphore_alloc(1, 1);
    shared->bobs_instance_count = ruvo_semaphore_alloc(1, 1);
    shared->state_transition = ruvo_mutex_alloc(RuvoMutexTypeNormal);
    shared->ends = 2;

    PipeSideBundle bundle;
    // The same two buffers go to both ends in swapped order: Alice's sending buffer is Bob's
    // receiving one.
    bundle.alices_side = pipe_side_alloc(PipeRoleAlice, shared, alice_to_bob, bob_to_alice);
    bundle.bobs_side = pipe_side_alloc(PipeRoleBob, shared, bob_to_alice, alice_to_bob);
    return bundle;
}

PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level) {
    PipeSideReceiveSettings settings = {capacity, trigger_level};
    return pipe_alloc_ex(settings, settings);
}

PipeState pipe_state(PipeSide* pipe) {
    ruvo_check(pipe);
    return ruvo_semaphore_get_count(pipe->shared->instance_count) == 1 ? PipeStateOpen
                                                                       : PipeStateBroken;
}

void pipe_free(PipeSide* pipe) {
    ruvo_check(pipe);
    // Loop subscriptions carry this end as their context, so it may not go while it is attached.
    ruvo_check(pipe->event_loop == NULL);

    PipeShared* shared = pipe->shared;
    ruvo_check(ruvo_mutex_acquire(shared->state_transition, RuvoWaitForever) == RuvoStatusOk);
    // Neither acquire waits. The first end to go gets both counts, the second gets neither, so the
    // two results match in both cases.
    RuvoStatus alice = ruvo_semaphore_acquire(shared->instance_count, 0);
    RuvoStatus bob = ruvo_semaphore_acquire(shared->bobs_instance_count, 0);
    ruvo_check(alice == bob);

    /* The first end to go breaks the pipe (both counts taken above); the other end sees them
     * taken. Either way the mutex is released before this end stops using the shared part. */
    ruvo_check(ruvo_mutex_release(shared->state_transition) == RuvoStatusOk);
    // `ends` goes from 2 to 1 for the first end, which leaves the buffers for the other to drain,
    // and from 1 to 0 for the last. The acquire-release order makes the first end's use of the
    // shared part complete before the last end frees it.
    if (__atomic_sub_fetch(&shared->ends, 1, __ATOMIC_ACQ_REL) == 0) {
        ruvo_stream_buffer_free(pipe->sending);
        ruvo_stream_buffer_free(pipe->receiving);
        ruvo_semaphore_free(shared->instance_count);
        ruvo_semaphore_free(shared->bobs_instance_count);
        ruvo_mutex_free(shared->state_transition);
        free(shared);
    }
    free(pipe);
}

size_t pipe_send(PipeSide* pipe, const void* data, size_t length) {
    ruvo_check(pipe);
    const uint8_t* bytes = (const uint8_t*)data;
    size_t sent = 0;
    while (sent < length) {
        /* Nobody reads a broken pipe again: take what fits and never wait for room, or a writer
         * that goes on printing waits a full check period on every call. */
        const bool broken = pipe_state(pipe) == PipeStateBroken;
        size_t now = ruvo_stream_buffer_send(
            pipe->sending, bytes + sent, length - sent, broken ? 0 : pipe->state_check_period
        );
        sent += now;
        // A wait that ends with nothing sent is no failure while the pipe is open, so the loop
        // goes on. The state is read again because the reader may have gone during the wait. With
        // 20 bytes and 16 of room, 16 go in and the call stays for the other 4 until there is room
        // or the pipe breaks.
        if (now == 0 && (broken || pipe_state(pipe) == PipeStateBroken))
            break;
    }
    return sent;
}

size_t pipe_receive(PipeSide* pipe, void* data, size_t length) {
    ruvo_check(pipe);
    uint8_t* bytes = (uint8_t*)data;
    size_t received = 0;
    while (received < length) {
        size_t now = ruvo_stream_buffer_receive(
            pipe->receiving, bytes + received, length - received, pipe->state_check_period
        );
        if (now == 0 && pipe_state(pipe) == PipeStateBroken) {
            /* The other end may have sent its last bytes just before it went. */
            now =
                ruvo_stream_buffer_receive(pipe->receiving, bytes + received, length - received, 0);
            if (now == 0)
                break;
        }
        received += now;
    }
    return received;
}

size_t pipe_receive_timeout(PipeSide* pipe, void* data, size_t length, uint32_t timeout) {
    ruvo_check(pipe);
    if (length == 0)
        return 0;
    const uint32_t start = ruvo_get_tick();
    while (true) {
        // Unsigned subtraction keeps the elapsed time right when the tick counter wraps.
        const uint32_t waited = ruvo_get_tick() - start;
        const uint32_t left = waited >= timeout ? 0 : timeout - waited;
        // The wait is cut into slices so that a break is noticed before a long time-out is over. A
        // time-out of 250 waits 100, 100 and 50 ticks, then polls once without waiting and returns
        // 0. A time-out of 0 is just that poll.
        const uint32_t step = left < pipe->state_check_period ? left : pipe->state_check_period;
        size_t now = ruvo_stream_buffer_receive(pipe->receiving, data, length, step);
        if (now > 0)
            return now;
        if (pipe_state(pipe) == PipeStateBroken)
            return ruvo_stream_buffer_receive(pipe->receiving, data, length, 0);
        if (left == 0)
            return 0;
    }
}

size_t pipe_bytes_available(PipeSide* pipe) {
    ruvo_check(pipe);
    return ruvo_stream_buffer_bytes_available(pipe->receiving);
}

size_t pipe_spaces_available(PipeSide* pipe) {
    ruvo_check(pipe);
    return ruvo_stream_buffer_spaces_available(pipe->sending);
}

// The count from pipe_send is dropped, so output that a broken pipe can't take is lost without
// notice to the writer.
static void pipe_stdout_write(const char* data, size_t size, void* context) {
    pipe_send((PipeSide*)context, data, size);
}

// Returns when `size` bytes are in or the pipe is broken and empty; the time-out plays no part.
static size_t pipe_stdin_read(char* buffer, size_t size, uint32_t timeout, void* context) {
    (void)timeout;
    return pipe_receive((PipeSide*)context, buffer, size);
}

// The thread keeps the bare pointer as callback context, so the end must outlive the thread's use
// of its standard streams.
void pipe_install_as_stdio(PipeSide* pipe) {
    ruvo_check(pipe);
    ruvo_thread_set_stdout_callback(pipe_stdout_write, pipe);
    ruvo_thread_set_stdin_callback(pipe_stdin_read, pipe);
}

// Each end watches its own semaphore, so both can have a broken watch at once without sharing a
// subscribed object.
static RuvoSemaphore* pipe_own_instance(PipeSide* pipe) {
    return pipe->role == PipeRoleAlice ? pipe->shared->instance_count
                                       : pipe->shared->bobs_instance_count;
}

void pipe_attach_to_event_loop(PipeSide* pipe, RuvoEventLoop* loop) {
    ruvo_check(pipe);
    ruvo_check(loop);
    ruvo_check(pipe->event_loop == NULL);
    pipe->event_loop = loop;
}

void pipe_detach_from_event_loop(PipeSide* pipe) {
    ruvo_check(pipe);
    ruvo_check(pipe->event_loop);
    // Covers all three objects an end can watch; the "maybe" form is used because any of them may
    // have no subscription.
    ruvo_event_loop_maybe_unsubscribe(pipe->event_loop, pipe->receiving);
    ruvo_event_loop_maybe_unsubscribe(pipe->event_loop, pipe->sending);
    ruvo_event_loop_maybe_unsubscribe(pipe->event_loop, pipe_own_instance(pipe));
    pipe->event_loop = NULL;
}

void pipe_set_callback_context(PipeSide* pipe, void* context) {
    ruvo_check(pipe);
    pipe->callback_context = context;
}

static void pipe_receiving_event(void* object, void* context) {
    (void)object;
    PipeSide* pipe = (PipeSide*)context;
    pipe->on_data_arrived(pipe, pipe->callback_context);
}

static void pipe_sending_event(void* object, void* context) {
    (void)object;
    PipeSide* pipe = (PipeSide*)context;
    pipe->on_space_freed(pipe, pipe->callback_context);
}

// The callback may free the end, so `pipe` must not be touched after it returns.
static void pipe_instance_event(void* object, void* context) {
    (void)object;
    PipeSide* pipe = (PipeSide*)context;
    pipe->on_pipe_broken(pipe, pipe->callback_context);
}

void pipe_set_data_arrived_callback(
    PipeSide* pipe, PipeSideDataArrivedCallback callback, RuvoEventLoopEvent event
) {
    ruvo_check(pipe);
    ruvo_check(pipe->event_loop);
    // The direction bit is added below by the setter; callers may pass flags only.
    ruvo_check((event & RuvoEventLoopEventMask) == 0);

    // The old watch goes before the callback changes, and the new one is stored before
    // subscribing. So an event never finds a null callback, and the handlers call it unchecked.
    ruvo_event_loop_maybe_unsubscribe(pipe->event_loop, pipe->receiving);
    pipe->on_data_arrived = callback;
    if (callback) {
        ruvo_event_loop_subscribe_stream_buffer(
            pipe->event_loop,
            pipe->receiving,
            RuvoEventLoopEventIn | event,
            pipe_receiving_event,
            pipe
        );
    }
}

void pipe_set_space_freed_callback(
    PipeSide* pipe, PipeSideSpaceFreedCallback callback, RuvoEventLoopEvent event
) {
    ruvo_check(pipe);
    ruvo_check(pipe->event_loop);
    ruvo_check((event & RuvoEventLoopEventMask) == 0);

    ruvo_event_loop_maybe_unsubscribe(pipe->event_loop, pipe->sending);
    pipe->on_space_freed = callback;
    if (callback) {
        ruvo_event_loop_subscribe_stream_buffer(
            pipe->event_loop,
            pipe->sending,
            RuvoEventLoopEventOut | event,
            pipe_sending_event,
            pipe
        );
    }
}

void pipe_set_broken_callback(
    PipeSide* pipe, PipeSideBrokenCallback callback, RuvoEventLoopEvent event
) {
    ruvo_check(pipe);
    ruvo_check(pipe->event_loop);
    ruvo_check((event & RuvoEventLoopEventMask) == 0);

    RuvoSemaphore* instance = pipe_own_instance(pipe);
    ruvo_event_loop_maybe_unsubscribe(pipe->event_loop, instance);
    pipe->on_pipe_broken = callback;
    if (callback) {
        // Out means the semaphore has room for a release, which is so once pipe_free has taken its
        // count.
        ruvo_event_loop_subscribe_semaphore(
            pipe->event_loop, instance, RuvoEventLoopEventOut | event, pipe_instance_event, pipe
        );
    }
}

bool pipe_copy_until(PipeSide* source, PipeSide* destination, const char* terminator) {
    ruvo_check(source);
    ruvo_check(terminator);

    size_t terminator_length = strlen(terminator);
    if (terminator_length == 0)
        return true;

    size_t matched = 0;
    while (true) {
        char byte;
        // One byte at a time, so whatever follows the terminator stays in the source for the next
        // reader. If the source ends here, terminator bytes matched so far are not copied.
        if (pipe_receive(source, &byte, 1) != 1)
            return false;

        if (byte == terminator[matched]) {
            matched++;
            if (matched == terminator_length)
                return true;
            continue;
        }

        /* Only the first terminator byte is tried again after a mismatch. */
        size_t given_up = matched;
        matched = (byte == terminator[0]) ? 1 : 0;
        if (destination) {
            // Matched bytes were held back; they equal the start of the terminator, so they are
            // sent from there. For "\r\r\n" with terminator "\r\n", the second CR releases the
            // first and is held in its place, then LF completes the match: "\r" is copied.
            if (given_up && pipe_send(destination, terminator, given_up) != given_up)
                return false;
            if (matched == 0 && pipe_send(destination, &byte, 1) != 1)
                return false;
        }
    }
}
