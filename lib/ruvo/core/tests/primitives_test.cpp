/*
 * Checks the kernel calls and the blocking objects from both contexts: on a RuvoThread, and in an
 * interrupt, from which a helper carries the result back out. Tests about waking follow one
 * pattern: start a thread that blocks, settle so that it really waits, act on the object from
 * elsewhere, then advance time until the thread has stopped. That last step must come before the
 * thread or the locals its body refers to go away. Results leave the threads through captured
 * variables or atomics. The closing death tests run each misuse in a child process and match the
 * crash message.
 */
#include "core_test_kernel.h"

#include <atomic>
#include <type_traits>

#include "crash.h"
#include "event_flag.h"
#include "event_loop.h"
#include "kernel.h"
#include "message_queue.h"
#include "mutex.h"
#include "semaphore.h"
#include "stream_buffer.h"
#include "timer.h"

using core_test::advance_until;
using core_test::run_in_thread;
using core_test::settle;
using core_test::Trace;

namespace {

/* Runs fn in interrupt context and hands back what it answered. */
template <typename F> auto in_interrupt(F fn) {
    using Result = std::invoke_result_t<F&>;
    // host_run_in_interrupt takes a plain function pointer and one context pointer, so the
    // callable and the room for its answer travel together in this struct. It lives on the
    // caller's stack, which relies on the interrupt being over when the call returns.
    struct Call {
        F* fn;
        Result result;
    } call{&fn, Result{}};
    host_run_in_interrupt(
        [](void* context) {
            Call* c = static_cast<Call*>(context);
            // The result is stored by assignment, so fn must return a value; bodies with nothing
            // to report return 0.
            c->result = (*c->fn)();
        },
        &call
    );
    return call.result;
}

/* ---- kernel and time ---- */

TEST(Kernel, StateFromThreadAndInterrupt) {
    // Both start at the opposite of the expected value, so a body that never ran fails the test.
    bool irq_in_thread = true;
    bool running_in_thread = false;
    run_in_thread([&] {
        irq_in_thread = ruvo_kernel_is_irq_or_masked();
        running_in_thread = ruvo_kernel_is_running();
    });
    EXPECT_FALSE(irq_in_thread);
    EXPECT_TRUE(running_in_thread);
    EXPECT_TRUE(in_interrupt([] { return ruvo_kernel_is_irq_or_masked(); }));
    EXPECT_EQ(ruvo_kernel_get_tick_frequency(), 1000u);
    // At 1000 ticks per second one millisecond is one tick, so the number comes back unchanged.
    EXPECT_EQ(ruvo_ms_to_ticks(1234), 1234u);
}

TEST(Kernel, MaskedCodeCountsAsInterrupt) {
    bool masked = false;
    bool unmasked = true;
    run_in_thread([&] {
        // With interrupts masked the query answers as it does in an interrupt, though the code
        // still runs on a thread; unmasking must bring the answer back to false.
        taskDISABLE_INTERRUPTS();
        masked = ruvo_kernel_is_irq_or_masked();
        taskENABLE_INTERRUPTS();
        unmasked = ruvo_kernel_is_irq_or_masked();
    });
    EXPECT_TRUE(masked);
    EXPECT_FALSE(unmasked);
}

struct DelayCase {
    uint32_t ms;
    uint32_t ticks;
};

TEST(Kernel, DelayMsBlocksOneTickMore) {
    // A delay of n ms takes n + 1 ticks, because the current tick may be nearly over and n alone
    // could fall short of the time asked for: 2 ms take 3 ticks. Zero is the exception and does
    // not block.
    const DelayCase cases[] = {{0, 0}, {1, 2}, {2, 3}, {10, 11}};
    for (const DelayCase& c : cases) {
        uint32_t took = 0;
        run_in_thread([&] {
            const uint32_t start = ruvo_get_tick();
            ruvo_delay_ms(c.ms);
            took = ruvo_get_tick() - start;
        });
        EXPECT_EQ(took, c.ticks) << c.ms << " ms";
    }
}

TEST(Kernel, DelayInInterruptSpins) {
    const uint32_t tick_before = ruvo_get_tick();
    const uint64_t spun_ns = in_interrupt([] {
        // An interrupt cannot block, so the wait is measured on the fine clock, not in ticks. The
        // lower bound is the full 2 ms; the upper one, 200 ms, leaves room for a busy host.
        const uint64_t start = host_time_fine_ns();
        ruvo_delay_ms(2);
        return host_time_fine_ns() - start;
    });
    EXPECT_GE(spun_ns, 2000000u);
    EXPECT_LT(spun_ns, 200000000u);
    EXPECT_EQ(ruvo_get_tick(), tick_before) << "no tick passes in manual time";
    EXPECT_LT(
        in_interrupt([] {
            // A delay of 0 has to come back in under 1 ms, so there is no extra tick's worth of
            // spinning here either.
            const uint64_t start = host_time_fine_ns();
            ruvo_delay_ms(0);
            return host_time_fine_ns() - start;
        }),
        1000000u
    );
}

TEST(Kernel, CriticalSectionRecordsWhereItWasEntered) {
    __RuvoCriticalInfo thread_info{};
    run_in_thread([&] {
        // The value returned on entry must be handed to the exit call. It is also copied out, so
        // that its fields can be examined after the section has ended.
        thread_info = __ruvo_critical_enter();
        __ruvo_critical_exit(thread_info);
    });
    EXPECT_FALSE(thread_info.from_isr);
    EXPECT_TRUE(thread_info.kernel_running);

    __RuvoCriticalInfo isr_info = in_interrupt([] {
        __RuvoCriticalInfo info = __ruvo_critical_enter();
        __ruvo_critical_exit(info);
        return info;
    });
    EXPECT_TRUE(isr_info.from_isr);
}

/* ---- mutex ---- */

TEST(Mutex, ResultsFromThreadAndInterrupt) {
    RuvoMutex* normal = ruvo_mutex_alloc(RuvoMutexTypeNormal);
    RuvoMutex* recursive = ruvo_mutex_alloc(RuvoMutexTypeRecursive);
    RuvoThreadId holder = nullptr;
    run_in_thread([&] {
        EXPECT_EQ(ruvo_mutex_release(normal), RuvoStatusErrorResource) << "not taken";
        EXPECT_EQ(ruvo_mutex_acquire(normal, 0), RuvoStatusOk);
        holder = ruvo_mutex_get_owner(normal);
        EXPECT_EQ(holder, ruvo_thread_get_current_id());
        // Asking for the owner is allowed in an interrupt and names the same thread, while acquire
        // and release are refused there (see the end of this test).
        EXPECT_EQ(in_interrupt([&] { return ruvo_mutex_get_owner(normal); }), holder);

        // Each acquire of a recursive mutex needs its own release: two of each leave it free, so
        // the third release reports a resource error.
        EXPECT_EQ(ruvo_mutex_acquire(recursive, 0), RuvoStatusOk);
        EXPECT_EQ(ruvo_mutex_acquire(recursive, 0), RuvoStatusOk);
        EXPECT_EQ(ruvo_mutex_release(recursive), RuvoStatusOk);
        EXPECT_EQ(ruvo_mutex_release(recursive), RuvoStatusOk);
        EXPECT_EQ(ruvo_mutex_release(recursive), RuvoStatusErrorResource);
    });
    /* Still held by the ended thread: another one fails to take it. */
    run_in_thread([&] {
        // The timeout decides which error comes back: 0 gives a resource error at once, while 5
        // blocks for exactly 5 ticks and then gives a timeout. Semaphores and message queues
        // answer by the same rule.
        EXPECT_EQ(ruvo_mutex_acquire(normal, 0), RuvoStatusErrorResource);
        const uint32_t start = ruvo_get_tick();
        EXPECT_EQ(ruvo_mutex_acquire(normal, 5), RuvoStatusErrorTimeout);
        EXPECT_EQ(ruvo_get_tick() - start, 5u);
    });
    // The interrupt error comes even with timeout 0, so it is the context that is refused and not
    // the wait.
    EXPECT_EQ(in_interrupt([&] { return ruvo_mutex_acquire(normal, 0); }), RuvoStatusErrorISR);
    EXPECT_EQ(in_interrupt([&] { return ruvo_mutex_release(normal); }), RuvoStatusErrorISR);
    ruvo_mutex_free(recursive);
}

/* ---- semaphore ---- */

TEST(Semaphore, BinaryGivenOnceAtCreation) {
    // The first argument is the maximum, the second the initial count; 1 and 1 start with a token
    // to take and no space for a release.
    RuvoSemaphore* semaphore = ruvo_semaphore_alloc(1, 1);
    EXPECT_EQ(ruvo_semaphore_get_count(semaphore), 1u);
    EXPECT_EQ(ruvo_semaphore_get_space(semaphore), 0u);
    run_in_thread([&] {
        EXPECT_EQ(ruvo_semaphore_acquire(semaphore, 0), RuvoStatusOk);
        EXPECT_EQ(ruvo_semaphore_acquire(semaphore, 0), RuvoStatusErrorResource);
        EXPECT_EQ(ruvo_semaphore_acquire(semaphore, 3), RuvoStatusErrorTimeout);
        EXPECT_EQ(ruvo_semaphore_release(semaphore), RuvoStatusOk);
        EXPECT_EQ(ruvo_semaphore_release(semaphore), RuvoStatusErrorResource) << "at its maximum";
    });
    ruvo_semaphore_free(semaphore);
}

/* A waiter that frees the semaphore the moment it gets it must not pull it from under the
 * releaser, which still notifies the semaphore's event-loop link (AddressSanitizer watches). */
TEST(Semaphore, WaiterMayFreeItRightAfterTheRelease) {
    // Many rounds, because the overlap between the releaser and the freeing waiter depends on
    // timing.
    for (int round = 0; round < 50; round++) {
        RuvoSemaphore* semaphore = ruvo_semaphore_alloc(1, 0);
        RuvoThread* waiter = ruvo_thread_alloc_ex(
            "Waiter",
            4096,
            [](void* context) -> int32_t {
                auto* s = static_cast<RuvoSemaphore*>(context);
                // The count starts at 0, so this blocks until the release below and the free
                // follows at once on this thread.
                ruvo_semaphore_acquire(s, RuvoWaitForever);
                ruvo_semaphore_free(s);
                return 0;
            },
            semaphore
        );
        ruvo_thread_start(waiter);
        // Without this step the waiter might not be blocked yet, and the release would only raise
        // the count instead of waking anyone.
        core_test::settle();
        run_in_thread([&] { EXPECT_EQ(ruvo_semaphore_release(semaphore), RuvoStatusOk); });
        // The thread object may be freed only after the waiter has stopped.
        ASSERT_TRUE(advance_until([&] {
            return ruvo_thread_get_state(waiter) == RuvoThreadStateStopped;
        }));
        ruvo_thread_free(waiter);
    }
}

/* The same for every other operation that can wake a waiter: the waiter frees the object the
 * moment its own call returns, and the call that woke it must not touch it afterwards. */
struct WakeCase {
    const char* name;
    void* (*make)();
    /* On the waiter: blocks until the waker's call lets it go, then frees the object. */
    void (*wait_and_free)(void* object);
    /* On another thread, once the waiter blocks. */
    void (*wake)(void* object);
};

// Each `make` returns the object in the state in which its waiter has to block: empty for a
// reader, full for a writer. The entries are lambdas without captures, so they convert to plain
// function pointers.
const WakeCase wake_cases[] = {
    {"stream buffer send wakes a receiver",
     [] { return (void*)ruvo_stream_buffer_alloc(8, 1); },
     [](void* o) {
         uint8_t byte = 0;
         ruvo_stream_buffer_receive((RuvoStreamBuffer*)o, &byte, 1, RuvoWaitForever);
         ruvo_stream_buffer_free((RuvoStreamBuffer*)o);
     },
     [](void* o) { EXPECT_EQ(ruvo_stream_buffer_send((RuvoStreamBuffer*)o, "x", 1, RuvoWaitForever), 1u); }},
    {"stream buffer receive wakes a sender",
     [] {
         RuvoStreamBuffer* buffer = ruvo_stream_buffer_alloc(4, 1);
         // Four bytes fill the buffer of four, so the waiter's single byte finds no space until
         // the waker has read one.
         EXPECT_EQ(ruvo_stream_buffer_send(buffer, "full", 4, 0), 4u);
         return (void*)buffer;
     },
     [](void* o) {
         ruvo_stream_buffer_send((RuvoStreamBuffer*)o, "y", 1, RuvoWaitForever);
         ruvo_stream_buffer_free((RuvoStreamBuffer*)o);
     },
     [](void* o) {
         uint8_t byte = 0;
         EXPECT_EQ(ruvo_stream_buffer_receive((RuvoStreamBuffer*)o, &byte, 1, RuvoWaitForever), 1u);
     }},
    {"message queue put wakes a getter",
     [] { return (void*)ruvo_message_queue_alloc(1, sizeof(uint32_t)); },
     [](void* o) {
         uint32_t value = 0;
         ruvo_message_queue_get((RuvoMessageQueue*)o, &value, RuvoWaitForever);
         ruvo_message_queue_free((RuvoMessageQueue*)o);
     },
     [](void* o) {
         const uint32_t value = 1;
         EXPECT_EQ(ruvo_message_queue_put((RuvoMessageQueue*)o, &value, RuvoWaitForever), RuvoStatusOk);
     }},
    {"message queue get wakes a putter",
     [] {
         RuvoMessageQueue* queue = ruvo_message_queue_alloc(1, sizeof(uint32_t));
         const uint32_t value = 1;
         // The queue has one slot and this message takes it, so the waiter's put blocks until the
         // waker's get.
         EXPECT_EQ(ruvo_message_queue_put(queue, &value, 0), RuvoStatusOk);
         return (void*)queue;
     },
     [](void* o) {
         const uint32_t value = 2;
         ruvo_message_queue_put((RuvoMessageQueue*)o, &value, RuvoWaitForever);
         ruvo_message_queue_free((RuvoMessageQueue*)o);
     },
     [](void* o) {
         uint32_t value = 0;
         EXPECT_EQ(ruvo_message_queue_get((RuvoMessageQueue*)o, &value, RuvoWaitForever), RuvoStatusOk);
     }},
    {"mutex release wakes an acquirer",
     [] { return (void*)ruvo_mutex_alloc(RuvoMutexTypeNormal); },
     [](void* o) {
         ruvo_mutex_acquire((RuvoMutex*)o, RuvoWaitForever);
         // The waiter owns the mutex at this point and gives it back before freeing it.
         ruvo_mutex_release((RuvoMutex*)o);
         ruvo_mutex_free((RuvoMutex*)o);
     },
     nullptr /* the holder below */},
};

// gtest finds this by argument lookup and prints the case name on a failure; without it the struct
// would be shown as raw bytes.
void PrintTo(const WakeCase& c, std::ostream* os) {
    *os << c.name;
}

class WaiterFrees : public ::testing::TestWithParam<WakeCase> {};

// One run of this test takes a single table row through all rounds. Each round makes a fresh
// object, lets the waiter block on it, wakes the waiter from another thread and waits for the
// threads to stop. The waiter frees the object itself, so nothing here may touch the object after
// the wake.
TEST_P(WaiterFrees, RightAfterItsWake) {
    {
        const WakeCase& c = GetParam();
        /* The window is short on the host: many rounds make it show. */
        for (int round = 0; round < 400; round++) {
            // The waiter thread reads this struct through a pointer, so it must have stopped
            // before the round ends and the struct goes away.
            struct Waiting {
                const WakeCase* c;
                void* object;
            } waiting{&c, c.make()};
            /* The mutex is held by its waker, which must take it on its own thread. */
            RuvoMutex* mutex = c.wake ? nullptr : (RuvoMutex*)waiting.object;
            RuvoThread* holder = nullptr;
            std::atomic<bool> held{false}, let_go{false};
            std::function<void()> hold = [&] {
                // Acquire and release sit in one body because a mutex has to be released by the
                // thread that took it. In between, the thread sleeps tick by tick until it is told
                // to let go.
                EXPECT_EQ(ruvo_mutex_acquire(mutex, 0), RuvoStatusOk);
                held = true;
                while (!let_go)
                    ruvo_delay_tick(1);
                EXPECT_EQ(ruvo_mutex_release(mutex), RuvoStatusOk);
            };
            if (mutex) {
                holder = ruvo_thread_alloc_ex("Holder", 4096, core_test::function_body, &hold);
                ruvo_thread_start(holder);
                // The waiter may start only once the mutex is held; otherwise it could take it at
                // once and never wait.
                ASSERT_TRUE(advance_until([&] { return held.load(); }));
            }
            RuvoThread* waiter = ruvo_thread_alloc_ex(
                "Waiter",
                4096,
                [](void* context) -> int32_t {
                    auto* w = static_cast<Waiting*>(context);
                    w->c->wait_and_free(w->object);
                    return 0;
                },
                &waiting
            );
            ruvo_thread_start(waiter);
            // Gives the waiter the chance to block before the wake.
            settle();
            if (c.wake) {
                run_in_thread([&] { c.wake(waiting.object); });
            } else {
                // Nothing is called on the mutex from here; the holder sees the flag on its next
                // poll and its release is the wake under test.
                let_go = true;
            }
            ASSERT_TRUE(advance_until([&] {
                // Both threads have to end: the holder's body still uses `hold`, `let_go` and
                // `mutex`, which are locals of this round.
                return ruvo_thread_get_state(waiter) == RuvoThreadStateStopped &&
                       (!holder || ruvo_thread_get_state(holder) == RuvoThreadStateStopped);
            })) << c.name;
            ruvo_thread_free(waiter);
            if (holder)
                ruvo_thread_free(holder);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Primitives, WaiterFrees, ::testing::ValuesIn(wake_cases),
    [](const ::testing::TestParamInfo<WakeCase>& info) {
        std::string name = info.param.name;
        // gtest accepts only letters, digits and underscores in parameter names, so "mutex release
        // wakes an acquirer" becomes "mutex_release_wakes_an_acquirer". The cast matters because
        // isalnum is undefined for negative char values.
        for (char& ch : name)
            if (!isalnum((unsigned char)ch))
                ch = '_';
        return name;
    }
);

TEST(Semaphore, ResultsFromInterrupt) {
    RuvoSemaphore* semaphore = ruvo_semaphore_alloc(3, 0);
    // An empty semaphore gives the usual resource error when the interrupt does not ask to wait;
    // any other timeout, as in the next call, is a parameter error, because an interrupt cannot
    // block.
    EXPECT_EQ(
        in_interrupt([&] { return ruvo_semaphore_acquire(semaphore, 0); }), RuvoStatusErrorResource
    );
    EXPECT_EQ(
        in_interrupt([&] { return ruvo_semaphore_acquire(semaphore, 10); }),
        RuvoStatusErrorParameter
    );
    // Three releases reach the maximum of 3, so the fourth, below, finds no space.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(in_interrupt([&] { return ruvo_semaphore_release(semaphore); }), RuvoStatusOk);
    }
    EXPECT_EQ(
        in_interrupt([&] { return ruvo_semaphore_release(semaphore); }), RuvoStatusErrorResource
    );
    EXPECT_EQ(in_interrupt([&] { return ruvo_semaphore_get_count(semaphore); }), 3u);
    EXPECT_EQ(in_interrupt([&] { return ruvo_semaphore_get_space(semaphore); }), 0u);
    EXPECT_EQ(in_interrupt([&] { return ruvo_semaphore_acquire(semaphore, 0); }), RuvoStatusOk);
    EXPECT_EQ(ruvo_semaphore_get_space(semaphore), 1u);
    ruvo_semaphore_free(semaphore);
}

/* ---- event flag ---- */

struct EventWaitCase {
    const char* name;
    // A preset of 0 means that no flag is set before the wait. `expected` is what the wait
    // returns, either flags or an error value, and `left` is what remains set afterwards.
    uint32_t preset;
    uint32_t flags;
    uint32_t options;
    uint32_t timeout;
    uint32_t expected;
    uint32_t left;
};

TEST(EventFlag, WaitResults) {
    // A successful wait returns the flags as they were before clearing, including those not asked
    // for, and then clears only the awaited ones. In the first row 0x3 is set and 0x1 awaited, so
    // 0x3 comes back and 0x2 stays. A wait for all that is met only in part consumes nothing, so
    // the last row keeps 0x1.
    const EventWaitCase cases[] = {
        {"any", 0x3, 0x1, RuvoFlagWaitAny, 0, 0x3, 0x2},
        {"all", 0x7, 0x5, RuvoFlagWaitAll, 0, 0x7, 0x2},
        {"no clear", 0x3, 0x3, RuvoFlagWaitAll | RuvoFlagNoClear, 0, 0x3, 0x3},
        {"bits 0 and 23", 0x800001, 0x800001, RuvoFlagWaitAll, 0, 0x800001, 0x0},
        {"none, no wait", 0x0, 0x1, RuvoFlagWaitAny, 0, RuvoFlagErrorResource, 0x0},
        {"none, timeout", 0x0, 0x1, RuvoFlagWaitAny, 4, RuvoFlagErrorTimeout, 0x0},
        {"all partly", 0x1, 0x3, RuvoFlagWaitAll, 4, RuvoFlagErrorTimeout, 0x1},
    };
    for (const EventWaitCase& c : cases) {
        RuvoEventFlag* flag = ruvo_event_flag_alloc();
        uint32_t result = 0;
        run_in_thread([&] {
            if (c.preset) {
                // On a thread the set returns the resulting flags, which on a new object are just
                // the preset.
                EXPECT_EQ(ruvo_event_flag_set(flag, c.preset), c.preset) << c.name;
            }
            result = ruvo_event_flag_wait(flag, c.flags, c.options, c.timeout);
        });
        EXPECT_EQ(result, c.expected) << c.name;
        EXPECT_EQ(ruvo_event_flag_get(flag), c.left) << c.name;
        ruvo_event_flag_free(flag);
    }
}

TEST(EventFlag, SetAndClearFromInterruptAreDeferred) {
    RuvoEventFlag* flag = ruvo_event_flag_alloc();
    ruvo_event_flag_set(flag, 0x10);
    // From an interrupt the set returns only the flags passed in, 0x3 and not 0x13, because they
    // have not been applied yet.
    EXPECT_EQ(in_interrupt([&] { return ruvo_event_flag_set(flag, 0x3); }), 0x3u);
    settle();
    EXPECT_EQ(ruvo_event_flag_get(flag), 0x13u) << "the timer service applied the set";
    // Clear returns the flags from before the clearing, so 0x13 comes back and 0x12 is left after
    // the settle. The later clear outside an interrupt follows the same rule but takes effect at
    // once.
    EXPECT_EQ(in_interrupt([&] { return ruvo_event_flag_clear(flag, 0x1); }), 0x13u);
    settle();
    EXPECT_EQ(in_interrupt([&] { return ruvo_event_flag_get(flag); }), 0x12u);
    EXPECT_EQ(ruvo_event_flag_clear(flag, 0x12), 0x12u);
    EXPECT_EQ(ruvo_event_flag_get(flag), 0x0u);
    ruvo_event_flag_free(flag);
}

/* ---- message queue ---- */

TEST(MessageQueue, ResultsFromThread) {
    RuvoMessageQueue* queue = ruvo_message_queue_alloc(2, sizeof(uint32_t));
    run_in_thread([&] {
        uint32_t value = 0;
        EXPECT_EQ(ruvo_message_queue_get(queue, &value, 0), RuvoStatusErrorResource);
        EXPECT_EQ(ruvo_message_queue_get(queue, &value, 3), RuvoStatusErrorTimeout);
        // A null message is refused although the queue is empty and has room, so the pointer
        // decides and not the fill level.
        EXPECT_EQ(ruvo_message_queue_put(queue, nullptr, 0), RuvoStatusErrorParameter);
        value = 11;
        EXPECT_EQ(ruvo_message_queue_put(queue, &value, 0), RuvoStatusOk);
        value = 22;
        EXPECT_EQ(ruvo_message_queue_put(queue, &value, 0), RuvoStatusOk);
        EXPECT_EQ(ruvo_message_queue_put(queue, &value, 0), RuvoStatusErrorResource);
        const uint32_t start = ruvo_get_tick();
        // The queue is full and nobody reads, so the put waits out its 4 ticks and gives up
        // without changing the two queued messages.
        EXPECT_EQ(ruvo_message_queue_put(queue, &value, 4), RuvoStatusErrorTimeout);
        EXPECT_EQ(ruvo_get_tick() - start, 4u);
        EXPECT_EQ(ruvo_message_queue_get_count(queue), 2u);
        EXPECT_EQ(ruvo_message_queue_get_space(queue), 0u);
        EXPECT_EQ(ruvo_message_queue_get(queue, nullptr, 0), RuvoStatusErrorParameter);
        EXPECT_EQ(ruvo_message_queue_get(queue, &value, 0), RuvoStatusOk);
        EXPECT_EQ(value, 11u) << "oldest first";
    });
    ruvo_message_queue_free(queue);
}

TEST(MessageQueue, ResultsFromInterrupt) {
    RuvoMessageQueue* queue = ruvo_message_queue_alloc(1, sizeof(uint32_t));
    uint32_t value = 5;
    // An interrupt must pass timeout 0. The call is refused although there is a free slot, and the
    // count below shows that it has no side effect.
    EXPECT_EQ(
        in_interrupt([&] { return ruvo_message_queue_put(queue, &value, 10); }),
        RuvoStatusErrorParameter
    );
    EXPECT_EQ(ruvo_message_queue_get_count(queue), 0u) << "nothing queued";
    EXPECT_EQ(
        in_interrupt([&] { return ruvo_message_queue_put(queue, nullptr, 0); }),
        RuvoStatusErrorParameter
    );
    EXPECT_EQ(in_interrupt([&] { return ruvo_message_queue_put(queue, &value, 0); }), RuvoStatusOk);
    EXPECT_EQ(
        in_interrupt([&] { return ruvo_message_queue_put(queue, &value, 0); }),
        RuvoStatusErrorResource
    );
    EXPECT_EQ(in_interrupt([&] { return ruvo_message_queue_get_space(queue); }), 0u);
    uint32_t out = 0;
    // The refused get must leave the message in place, so the next one, with timeout 0, still
    // delivers the 5.
    EXPECT_EQ(
        in_interrupt([&] { return ruvo_message_queue_get(queue, &out, 1); }),
        RuvoStatusErrorParameter
    );
    EXPECT_EQ(in_interrupt([&] { return ruvo_message_queue_get(queue, &out, 0); }), RuvoStatusOk);
    EXPECT_EQ(out, 5u);
    EXPECT_EQ(
        in_interrupt([&] { return ruvo_message_queue_get(queue, &out, 0); }),
        RuvoStatusErrorResource
    );
    ruvo_message_queue_free(queue);
}

TEST(MessageQueue, WakesAWaitingReader) {
    RuvoMessageQueue* queue = ruvo_message_queue_alloc(1, sizeof(uint32_t));
    std::atomic<uint32_t> got{0};
    std::function<void()> read = [&] {
        uint32_t value = 0;
        EXPECT_EQ(ruvo_message_queue_get(queue, &value, RuvoWaitForever), RuvoStatusOk);
        // Stored only after the get has returned, so a value of 0 below means that the reader is
        // still waiting.
        got = value;
    };
    RuvoThread* reader = ruvo_thread_alloc_ex("Reader", 2048, core_test::function_body, &read);
    ruvo_thread_start(reader);
    settle();
    // Some ticks pass with the queue empty, to show that the reader waits for a message and not
    // just for time.
    host_time_advance(5);
    EXPECT_EQ(got.load(), 0u);
    uint32_t value = 77;
    EXPECT_EQ(in_interrupt([&] { return ruvo_message_queue_put(queue, &value, 0); }), RuvoStatusOk);
    // The reader must have ended before its thread, the queue and the `read` function it runs are
    // released.
    ASSERT_TRUE(advance_until([&] {
        return ruvo_thread_get_state(reader) == RuvoThreadStateStopped;
    }));
    EXPECT_EQ(got.load(), 77u);
    ruvo_thread_free(reader);
    ruvo_message_queue_free(queue);
}

/* ---- stream buffer ---- */

TEST(StreamBuffer, HoldsItsSizeAndWakesAtTheTrigger) {
    // Room for 8 bytes with a trigger level of 3: a blocked receiver is woken only once 3 bytes
    // are there.
    RuvoStreamBuffer* buffer = ruvo_stream_buffer_alloc(8, 3);
    EXPECT_EQ(ruvo_stream_buffer_spaces_available(buffer), 8u);

    std::atomic<size_t> received{0};
    std::function<void()> read = [&] {
        uint8_t data[8];
        received = ruvo_stream_buffer_receive(buffer, data, sizeof(data), RuvoWaitForever);
    };
    RuvoThread* reader = ruvo_thread_alloc_ex("Reader", 2048, core_test::function_body, &read);
    ruvo_thread_start(reader);
    settle();
    // Unlike the message queue, the stream buffer accepts a non-zero timeout from an interrupt;
    // both bytes fit, so there is nothing to wait for.
    EXPECT_EQ(in_interrupt([&] { return ruvo_stream_buffer_send(buffer, "ab", 2, 100); }), 2u);
    host_time_advance(3);
    EXPECT_EQ(received.load(), 0u) << "below the trigger level";
    // The third byte reaches the trigger, and the receiver returns with those 3 bytes although it
    // asked for 8.
    EXPECT_EQ(in_interrupt([&] { return ruvo_stream_buffer_send(buffer, "c", 1, 0); }), 1u);
    ASSERT_TRUE(advance_until([&] {
        return ruvo_thread_get_state(reader) == RuvoThreadStateStopped;
    }));
    EXPECT_EQ(received.load(), 3u);

    run_in_thread([&] {
        // A send without waiting stores what fits and reports that number: 8 of the 10 bytes.
        EXPECT_EQ(ruvo_stream_buffer_send(buffer, "0123456789", 10, 0), 8u) << "holds 8 bytes";
        EXPECT_EQ(ruvo_stream_buffer_spaces_available(buffer), 0u);
        EXPECT_EQ(ruvo_stream_buffer_bytes_available(buffer), 8u);
    });
    ruvo_thread_free(reader);
    ruvo_stream_buffer_free(buffer);
}

/* The In notification comes only at the trigger level; the level answers In from one byte. */
TEST(StreamBuffer, NotifiesInAtTheTriggerLevel) {
    RuvoStreamBuffer* buffer = ruvo_stream_buffer_alloc(16, 4);
    std::atomic<int> edges{0};
    std::atomic<bool> stop{false};
    std::atomic<RuvoEventLoop*> loop_ptr{nullptr};
    // The loop is allocated, run and freed on one thread. Its pointer is published only after the
    // subscription, so when the test sees it, the buffer is already being watched.
    std::function<void()> body = [&] {
        RuvoEventLoop* loop = ruvo_event_loop_alloc();
        ruvo_event_loop_subscribe_stream_buffer(
            loop,
            buffer,
            RuvoEventLoopEventIn | RuvoEventLoopEventFlagEdge,
            [](void*, void* context) { (*static_cast<std::atomic<int>*>(context))++; },
            &edges
        );
        loop_ptr = loop;
        ruvo_event_loop_run(loop);
        // Unsubscribing clears the way for the free of the buffer at the end of the test, since
        // freeing a watched object crashes (see FreeWhileWatchedCrashes).
        ruvo_event_loop_unsubscribe(loop, buffer);
        ruvo_event_loop_free(loop);
    };
    RuvoThread* thread = ruvo_thread_alloc_ex("Loop", 4096, core_test::function_body, &body);
    ruvo_thread_start(thread);
    ASSERT_TRUE(advance_until([&] { return loop_ptr.load() != nullptr; }));
    settle();

    EXPECT_TRUE(ruvo_stream_buffer_event_loop_contract.get_level(buffer, RuvoEventLoopEventOut));
    EXPECT_FALSE(ruvo_stream_buffer_event_loop_contract.get_level(buffer, RuvoEventLoopEventIn));
    // Three single bytes stay below the trigger level of 4; the tick after each gives the loop
    // time to run a callback that should not come.
    for (int i = 0; i < 3; i++) {
        ruvo_stream_buffer_send(buffer, "x", 1, 0);
        host_time_advance(1);
    }
    EXPECT_EQ(edges.load(), 0) << "below the trigger level";
    // The level already reports data at 3 bytes while no edge has been sent; the two follow
    // different limits.
    EXPECT_TRUE(ruvo_stream_buffer_event_loop_contract.get_level(buffer, RuvoEventLoopEventIn));
    ruvo_stream_buffer_send(buffer, "x", 1, 0);
    host_time_advance(1);
    EXPECT_EQ(edges.load(), 1);
    // The buffer goes from 4 to 6 bytes without crossing the level again, and still the send is
    // reported.
    ruvo_stream_buffer_send(buffer, "yy", 2, 0);
    host_time_advance(1);
    EXPECT_EQ(edges.load(), 2) << "every send at or above the level notifies";

    // The loop runs on its own thread and is stopped from here; that thread then does its clean-up
    // before it ends.
    ruvo_event_loop_stop(loop_ptr.load());
    ASSERT_TRUE(advance_until([&] {
        return ruvo_thread_get_state(thread) == RuvoThreadStateStopped;
    }));
    ruvo_thread_free(thread);
    ruvo_stream_buffer_free(buffer);
}

/* ---- watch contracts ---- */

TEST(Contracts, LevelsAndLinks) {
    RuvoEventFlag* flag = ruvo_event_flag_alloc();
    RuvoMessageQueue* queue = ruvo_message_queue_alloc(1, 4);
    RuvoSemaphore* semaphore = ruvo_semaphore_alloc(2, 0);
    const RuvoEventLoopContract& f = ruvo_event_flag_event_loop_contract;
    const RuvoEventLoopContract& q = ruvo_message_queue_event_loop_contract;
    const RuvoEventLoopContract& s = ruvo_semaphore_event_loop_contract;

    EXPECT_FALSE(f.get_level(flag, RuvoEventLoopEventIn));
    EXPECT_TRUE(f.get_level(flag, RuvoEventLoopEventOut));
    // A single flag is enough for In, here the highest one, bit 23. Out stays true until all 24
    // flags are set.
    ruvo_event_flag_set(flag, 0x800000);
    EXPECT_TRUE(f.get_level(flag, RuvoEventLoopEventIn));
    ruvo_event_flag_set(flag, 0xFFFFFF);
    EXPECT_FALSE(f.get_level(flag, RuvoEventLoopEventOut)) << "all 24 bits set";

    uint32_t message = 1;
    EXPECT_FALSE(q.get_level(queue, RuvoEventLoopEventIn));
    EXPECT_TRUE(q.get_level(queue, RuvoEventLoopEventOut));
    // One message fills the queue of one slot, so In and Out swap at the same moment.
    ruvo_message_queue_put(queue, &message, 0);
    EXPECT_TRUE(q.get_level(queue, RuvoEventLoopEventIn));
    EXPECT_FALSE(q.get_level(queue, RuvoEventLoopEventOut));

    EXPECT_FALSE(s.get_level(semaphore, RuvoEventLoopEventIn));
    // With a maximum of 2, a count of 1 leaves both a token to take and space for a release, so
    // both levels hold; the second release ends Out.
    ruvo_semaphore_release(semaphore);
    EXPECT_TRUE(s.get_level(semaphore, RuvoEventLoopEventIn));
    EXPECT_TRUE(s.get_level(semaphore, RuvoEventLoopEventOut));
    ruvo_semaphore_release(semaphore);
    EXPECT_FALSE(s.get_level(semaphore, RuvoEventLoopEventOut));

    for (void* object : {(void*)flag, (void*)queue, (void*)semaphore}) {
        (void)object;
    }
    // No loop watches these objects, so their links are empty, which the frees below require.
    EXPECT_EQ(f.get_link(flag)->item_in, nullptr);
    EXPECT_EQ(q.get_link(queue)->item_out, nullptr);
    EXPECT_EQ(s.get_link(semaphore)->item_in, nullptr);

    ruvo_event_flag_free(flag);
    ruvo_message_queue_free(queue);
    ruvo_semaphore_free(semaphore);
}

/* ---- kernel timer ---- */

struct TimerCount {
    // `fired` rises only when a callback is about to end, whereas `inside` is true from its start;
    // a test can thus tell a callback that waits at the gate from one that has finished.
    std::atomic<int> fired{0};
    RuvoSemaphore* gate = nullptr; /* when set, the first callback waits for it */
    std::atomic<bool> inside{false};
    static void callback(void* context) {
        TimerCount* t = static_cast<TimerCount*>(context);
        t->inside = true;
        // Only the first callback stops at the gate, since `fired` is above 0 in the later ones.
        if (t->gate && t->fired == 0) {
            ruvo_semaphore_acquire(t->gate, RuvoWaitForever);
        }
        t->fired++;
        t->inside = false;
    }
};

// Counted from the start, the single shot is due at tick 5 and the periodic timer at ticks 3, 6
// and 9. Four ticks in, that makes 0 and 1 callbacks; ten ticks in, 1 and 3.
TEST(Timer, OnceAndPeriodic) {
    TimerCount once;
    TimerCount periodic;
    RuvoTimer* t1 = ruvo_timer_alloc(TimerCount::callback, RuvoTimerTypeOnce, &once);
    RuvoTimer* t2 = ruvo_timer_alloc(TimerCount::callback, RuvoTimerTypePeriodic, &periodic);
    run_in_thread([&] {
        EXPECT_EQ(ruvo_timer_start(t1, 5), RuvoStatusOk);
        EXPECT_EQ(ruvo_timer_start(t2, 3), RuvoStatusOk);
    });
    for (int i = 0; i < 4; i++)
        host_time_advance(1);
    EXPECT_EQ(once.fired.load(), 0);
    EXPECT_EQ(periodic.fired.load(), 1);
    for (int i = 0; i < 6; i++)
        host_time_advance(1);
    EXPECT_EQ(once.fired.load(), 1);
    EXPECT_EQ(periodic.fired.load(), 3);
    run_in_thread([&] { EXPECT_EQ(ruvo_timer_stop(t2), RuvoStatusOk); });
    // Ten ticks would cover three more periods, so a timer that was still running would show up in
    // the count.
    for (int i = 0; i < 10; i++)
        host_time_advance(1);
    EXPECT_EQ(periodic.fired.load(), 3);
    // Freeing a timer waits for a callback in progress, so it is done on a thread that is able to
    // block.
    run_in_thread([&] {
        ruvo_timer_free(t1);
        ruvo_timer_free(t2);
    });
}

TEST(Timer, NoCallbackAfterFreeReturns) {
    TimerCount count;
    count.gate = ruvo_semaphore_alloc(1, 0);
    RuvoTimer* timer = ruvo_timer_alloc(TimerCount::callback, RuvoTimerTypePeriodic, &count);
    run_in_thread([&] { ruvo_timer_start(timer, 1); });
    // From here on the first callback sits at the gate, inside the timer service.
    ASSERT_TRUE(advance_until([&] { return count.inside.load(); }));

    /* The free must wait for the callback that is running now. */
    std::atomic<bool> freed{false};
    std::function<void()> free_body = [&] {
        ruvo_timer_free(timer);
        freed = true;
    };
    // The free is expected to block, so it gets a thread of its own and leaves the test free to
    // open the gate.
    RuvoThread* freer = ruvo_thread_alloc_ex("Freer", 2048, core_test::function_body, &free_body);
    ruvo_thread_start(freer);
    // Several ticks give the free every chance to return too early before the flag is read.
    for (int i = 0; i < 5; i++)
        host_time_advance(1);
    EXPECT_FALSE(freed.load());
    EXPECT_TRUE(count.inside.load());

    ruvo_semaphore_release(count.gate);
    ASSERT_TRUE(advance_until([&] { return freed.load(); }));
    // By the time the free has returned, the callback has run to its end.
    EXPECT_FALSE(count.inside.load());
    // The number may be above 1, so it is taken after the free has returned and only has to stay
    // the same over the next ten ticks.
    const int fired = count.fired.load();
    EXPECT_GE(fired, 1);
    for (int i = 0; i < 10; i++)
        host_time_advance(1);
    EXPECT_EQ(count.fired.load(), fired);
    ASSERT_TRUE(advance_until([&] { return ruvo_thread_get_state(freer) == RuvoThreadStateStopped; }
    ));
    ruvo_thread_free(freer);
    // The gate goes last, because the first callback waited on it.
    ruvo_semaphore_free(count.gate);
}

/* ---- misuse ---- */

#define EXPECT_CHECK_CRASH(statement) \
    EXPECT_EXIT(statement, ::testing::ExitedWithCode(RUVO_CRASH_EXIT_STATUS), "ruvo_check failed")

// gtest runs suites whose names end in DeathTest before the others. Each statement runs in its own
// child, so the objects allocated in it need no clean-up.
TEST(PrimitivesDeathTest, MisuseCrashes) {
    EXPECT_CHECK_CRASH(ruvo_mutex_alloc((RuvoMutexType)2));
    // The initial count of 2 exceeds the maximum of 1; the next line tries a maximum of 0.
    EXPECT_CHECK_CRASH(ruvo_semaphore_alloc(1, 2));
    EXPECT_CHECK_CRASH(ruvo_semaphore_alloc(0, 0));
    // Flags are bits 0 to 23, so bit 24 is the first one refused, by set, clear and wait alike.
    EXPECT_CHECK_CRASH(ruvo_event_flag_set(ruvo_event_flag_alloc(), 1u << 24));
    EXPECT_CHECK_CRASH(ruvo_event_flag_clear(ruvo_event_flag_alloc(), 1u << 24));
    EXPECT_CHECK_CRASH(run_in_thread([] {
        ruvo_event_flag_wait(ruvo_event_flag_alloc(), 1u << 24, RuvoFlagWaitAny, 0);
    }));
    EXPECT_CHECK_CRASH(ruvo_message_queue_alloc(0, 4));
    EXPECT_CHECK_CRASH(ruvo_message_queue_alloc(4, 0));
    EXPECT_CHECK_CRASH(ruvo_message_queue_put(nullptr, "x", 0));
    EXPECT_CHECK_CRASH(ruvo_stream_buffer_alloc(0, 0));
    // The trigger level of 5 is larger than the buffer of 4. FreeRTOS itself stops this with its
    // own assertion, hence the different message.
    EXPECT_EXIT(
        ruvo_stream_buffer_alloc(4, 5),
        ::testing::ExitedWithCode(RUVO_CRASH_EXIT_STATUS),
        "FreeRTOS Assert"
    );
    EXPECT_CHECK_CRASH(ruvo_timer_alloc(nullptr, RuvoTimerTypeOnce, nullptr));
    // The timer itself is valid here; the crash is about RuvoWaitForever, which is not accepted as
    // a period.
    EXPECT_CHECK_CRASH(run_in_thread([] {
        ruvo_timer_start(
            ruvo_timer_alloc(TimerCount::callback, RuvoTimerTypeOnce, nullptr), RuvoWaitForever
        );
    }));
    EXPECT_CHECK_CRASH(in_interrupt([] { return ruvo_mutex_alloc(RuvoMutexTypeNormal); }));
    EXPECT_CHECK_CRASH(in_interrupt([] { return ruvo_message_queue_alloc(1, 1); }));
    // Sleeping is a crash in an interrupt, in contrast to ruvo_delay_ms, which spins there.
    EXPECT_CHECK_CRASH(in_interrupt([] {
        ruvo_delay_tick(1);
        return 0;
    }));
    EXPECT_CHECK_CRASH(ruvo_semaphore_event_loop_contract.get_level(ruvo_semaphore_alloc(1, 0), 3));
}

TEST(PrimitivesDeathTest, FreeWhileWatchedCrashes) {
    /* A watching loop is recorded in the object's link. */
    RuvoEventLoopItem* watcher = reinterpret_cast<RuvoEventLoopItem*>(0x10);
    // The made-up pointer only has to be non-null: the free must refuse before anything follows
    // it. The cases alternate between `item_in` and `item_out`, since a watcher on either side
    // counts.
    EXPECT_CHECK_CRASH({
        RuvoSemaphore* s = ruvo_semaphore_alloc(1, 0);
        ruvo_semaphore_event_loop_contract.get_link(s)->item_in = watcher;
        ruvo_semaphore_free(s);
    });
    EXPECT_CHECK_CRASH({
        RuvoMessageQueue* q = ruvo_message_queue_alloc(1, 1);
        ruvo_message_queue_event_loop_contract.get_link(q)->item_out = watcher;
        ruvo_message_queue_free(q);
    });
    EXPECT_CHECK_CRASH({
        RuvoEventFlag* f = ruvo_event_flag_alloc();
        ruvo_event_flag_event_loop_contract.get_link(f)->item_in = watcher;
        ruvo_event_flag_free(f);
    });
    EXPECT_CHECK_CRASH({
        RuvoStreamBuffer* b = ruvo_stream_buffer_alloc(4, 1);
        ruvo_stream_buffer_event_loop_contract.get_link(b)->item_out = watcher;
        ruvo_stream_buffer_free(b);
    });
}

TEST(PrimitivesDeathTest, RuntimeStartsOnlyBeforeTheScheduler) {
    /* The scheduler of this process already runs. */
    EXPECT_CHECK_CRASH(ruvo_init());
    EXPECT_CHECK_CRASH(ruvo_run());
    EXPECT_CHECK_CRASH(in_interrupt([] {
        ruvo_init();
        return 0;
    }));
}

// The callback has no captures and the timer's address is known only after the allocation that
// takes the callback, so the pointer is kept in a global.
static RuvoTimer* g_self_freeing = nullptr;

TEST(PrimitivesDeathTest, TimerFreedOnTheTimerServiceCrashes) {
    // The free waits for the running callback to end, so a callback that frees its own timer would
    // wait for itself; it has to crash instead. The timer is due after 1 tick and the child
    // advances up to 20, which leaves ample time for that.
    EXPECT_CHECK_CRASH({
        g_self_freeing = ruvo_timer_alloc(
            [](void*) { ruvo_timer_free(g_self_freeing); }, RuvoTimerTypeOnce, nullptr
        );
        run_in_thread([] { ruvo_timer_start(g_self_freeing, 1); });
        advance_until([] { return false; }, 20);
    });
}

} // namespace

CORE_TEST_MAIN()
