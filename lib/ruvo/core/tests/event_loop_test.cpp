/*
 * Runs the event loop on its own thread against a manual clock and checks the exact order, count
 * and tick of its callbacks. In most tests a setup hook creates the watched objects and timers on
 * the loop's thread, callbacks append text to a shared trace, and the main thread moves time and
 * compares the trace. Closures that must act on the running loop go through run_on_loop, while a
 * teardown hook unsubscribes and frees what setup made. Locals captured by the hooks are declared
 * before the LoopThread, so they outlive it. The death tests at the end cover calls the loop
 * refuses.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event_flag.h"
#include "event_loop.h"
#include "event_loop_test_harness.h"
#include "event_loop_timer.h"
#include "message_queue.h"
#include "semaphore.h"
#include "stream_buffer.h"

using harness::LoopThread;
using harness::Trace;
using Strings = std::vector<std::string>;

namespace {

// Context of queue_take_one. Tests leave queue and loop null at first and fill them in from the
// setup hook, before the loop can run the callback.
struct QueueWatch {
    Trace* trace;
    RuvoMessageQueue* queue;
    RuvoEventLoop* loop;
    // When false the message stays in the queue. That fits edge watches only: a level watch would
    // find the level still there and be called again in the next iteration.
    bool take = true;
    bool unsubscribe_and_free = false;
};

// Takes a single message per call even if more are queued, so the trace shows how often the loop
// called back. With three messages waiting, three separate calls are needed to empty the queue.
void queue_take_one(void* object, void* context) {
    QueueWatch* watch = static_cast<QueueWatch*>(context);
    // The loop must pass the subscribed object itself as the first argument.
    EXPECT_EQ(object, watch->queue);
    if (watch->take) {
        int message = 0;
        // A timeout of 0 turns a callback without a message into a test failure instead of a
        // blocked loop.
        ASSERT_EQ(ruvo_message_queue_get(watch->queue, &message, 0), RuvoStatusOk);
        watch->trace->add("message " + std::to_string(message));
    } else {
        watch->trace->add("event");
    }
    if (watch->unsubscribe_and_free) {
        ruvo_event_loop_unsubscribe(watch->loop, watch->queue);
        /* No longer watched, so freeing it right here is allowed. */
        ruvo_message_queue_free(watch->queue);
        // Tells the test that this branch ran. The address is lost here, so a test that needs it
        // later must save it beforehand.
        watch->queue = nullptr;
    }
}

// Puts without waiting, so a full queue fails the test rather than hanging it. A failed ASSERT
// leaves this helper only; the calling test goes on.
void put_message(RuvoMessageQueue* queue, int message) {
    ASSERT_EQ(ruvo_message_queue_put(queue, &message, 0), RuvoStatusOk);
}

void trace_timer(void* context) {
    static_cast<Trace*>(context)->add("timer");
}

} // namespace

// A level watch that still has messages must not starve timers. The first iteration takes message
// 1, the due timer gets its turn, and only then do messages 2 and 3 follow.
TEST(EventLoop, LevelQueueGetsOneCallbackPerIterationWithDueTimerBetween) {
    Trace trace;
    QueueWatch watch = {&trace, nullptr, nullptr};
    RuvoEventLoopTimer* timer = nullptr;
    LoopThread thread(
        [&](RuvoEventLoop* loop) {
            watch.loop = loop;
            watch.queue = ruvo_message_queue_alloc(4, sizeof(int));
            // The messages are queued before the subscription, so the loop has to notice a level
            // that already existed when the watch was made.
            for (int i = 1; i <= 3; i++)
                put_message(watch.queue, i);
            ruvo_event_loop_subscribe_message_queue(
                loop, watch.queue, RuvoEventLoopEventIn, queue_take_one, &watch
            );
            timer =
                ruvo_event_loop_timer_alloc(loop, trace_timer, RuvoEventLoopTimerTypeOnce, &trace);
            // An interval of 0 makes the timer due at once, so the clock need not move in this
            // test. A once timer accepts 0, a periodic one does not.
            ruvo_event_loop_timer_start(timer, 0);
        },
        [&](RuvoEventLoop* loop) {
            // The watch goes before the queue it points to, since a queue may be freed only when
            // the loop no longer watches it.
            ruvo_event_loop_unsubscribe(loop, watch.queue);
            ruvo_message_queue_free(watch.queue);
            /* Applied by the loop's free. */
            ruvo_event_loop_timer_free(timer);
        }
    );
    // No wait is needed here: the LoopThread constructor returns after the kernel settled, with
    // the clock still at the starting tick.
    EXPECT_EQ(trace.get(), (Strings{"message 1", "timer", "message 2", "message 3"}));
    // The destructor waits for the thread to end but does not stop the loop, so each test must end
    // the run itself before the scope closes.
    thread.stop();
}

namespace {

// One row of the firing order table. timers and start_at run in parallel, with one start tick for
// each timer.
struct TimerCase {
    const char* title;
    std::vector<std::pair<std::string, uint32_t>> timers; /* name, interval */
    // A tick of 0 means the setup hook starts the timer. Later ticks must not decrease from one
    // entry to the next, because the test only moves time forward between starts.
    std::vector<uint32_t> start_at;                       /* tick of each start */
    Strings expected;                                     /* name@tick, in firing order */
};

// Context of one timer. The timer keeps its address, so the element must not move while the timer
// exists.
struct NamedTimer {
    std::string name;
    Trace* trace;
    uint32_t origin;
    RuvoEventLoopTimer* timer;
};

// Traces the name with the ticks since origin, so a timer B that fires 70 ticks after setup reads
// "B@70".
void trace_named_timer(void* context) {
    NamedTimer* named = static_cast<NamedTimer*>(context);
    named->trace->add(named->name + "@" + harness::at(named->origin));
}

} // namespace

// The due tick decides first and the order of starts breaks ties. A started at 0 for 100 and B
// started at 40 for 60 are both due at 100, and A fires first because it was started first.
TEST(EventLoop, TimersDueTogetherFireInStartOrder) {
    const std::vector<TimerCase> cases = {
        {"same tick, same interval", {{"A", 100}, {"B", 100}}, {0, 0}, {"A@100", "B@100"}},
        {"shorter one first",
         {{"A", 100}, {"B", 100}, {"C", 50}},
         {0, 0, 0},
         {"C@50", "A@100", "B@100"}},
        {"later start, same due tick", {{"A", 100}, {"B", 60}}, {0, 40}, {"A@100", "B@100"}},
        {"later start, earlier due tick", {{"A", 100}, {"B", 30}}, {0, 40}, {"B@70", "A@100"}},
    };
    for (const TimerCase& test : cases) {
        SCOPED_TRACE(test.title);
        Trace trace;
        // Sized once up front, because the callbacks receive pointers to the elements and a
        // growing vector would move them.
        std::vector<NamedTimer> named(test.timers.size());
        uint32_t origin = 0;
        LoopThread thread(
            [&](RuvoEventLoop* loop) {
                // Read on the loop's thread before the run, so each row measures from its own
                // start although the clock keeps running from row to row.
                origin = ruvo_get_tick();
                for (size_t i = 0; i < named.size(); i++) {
                    named[i] = {test.timers[i].first, &trace, origin, nullptr};
                    named[i].timer = ruvo_event_loop_timer_alloc(
                        loop, trace_named_timer, RuvoEventLoopTimerTypeOnce, &named[i]
                    );
                    // Timers with a later start are only allocated here. The main thread starts
                    // them once the clock has reached their tick.
                    if (test.start_at[i] == 0) {
                        ruvo_event_loop_timer_start(named[i].timer, test.timers[i].second);
                    }
                }
            },
            [&](RuvoEventLoop*) {
                for (NamedTimer& timer : named)
                    ruvo_event_loop_timer_free(timer.timer);
            }
        );
        // Ticks moved since origin. Both subtractions below are unsigned, so now must never pass
        // the next start tick or 200.
        uint32_t now = 0;
        for (size_t i = 0; i < named.size(); i++) {
            if (test.start_at[i] == 0)
                continue;
            harness::advance(test.start_at[i] - now);
            now = test.start_at[i];
            // The start is issued from the loop's thread, between two steps of the clock, so it
            // counts from exactly the tick in start_at.
            thread.run_on_loop([&, i] {
                ruvo_event_loop_timer_start(named[i].timer, test.timers[i].second);
            });
        }
        // Goes on to tick 200 after origin, past the last due tick of 100, so a timer that fired
        // twice would show up too. With a start at 40 this moves the remaining 160.
        harness::advance(200 - now);
        EXPECT_EQ(trace.get(), test.expected);
        thread.stop();
    }
}

namespace {

struct BlockedLoop {
    Trace* trace;
    uint32_t origin;
};

// Traces only the ticks since origin, so repeated entries show callbacks that ran on the same
// tick.
void trace_blocked_fire(void* context) {
    BlockedLoop* blocked = static_cast<BlockedLoop*>(context);
    blocked->trace->add(harness::at(blocked->origin));
}

// Occupies the loop's thread for 250 ticks, during which the loop can serve neither timers nor its
// tick.
void block_250(void*) {
    ruvo_delay_tick(250);
}

} // namespace

// With a period of 100 and a loop blocked until 250, the deadlines at 100 and 200 are both missed.
// The timer makes up for them with one call at 250, the tick with two. Both then return to the
// original grid at 300 and 400 rather than counting 100 from the late call.
TEST(EventLoop, BlockedLoopSkipsMissedTimerPeriodsButCatchesUpTicks) {
    struct Case {
        const char* title;
        bool tick;
        Strings expected;
    };
    const std::vector<Case> cases = {
        {"periodic timer of 100", false, {"250", "300", "400"}},
        {"tick of 100", true, {"250", "250", "300", "400"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.title);
        Trace trace;
        BlockedLoop blocked = {&trace, 0};
        RuvoEventLoopTimer* timer = nullptr;
        LoopThread thread(
            [&](RuvoEventLoop* loop) {
                blocked.origin = ruvo_get_tick();
                if (test.tick) {
                    ruvo_event_loop_tick_set(loop, 100, trace_blocked_fire, &blocked);
                } else {
                    timer = ruvo_event_loop_timer_alloc(
                        loop, trace_blocked_fire, RuvoEventLoopTimerTypePeriodic, &blocked
                    );
                    ruvo_event_loop_timer_start(timer, 100);
                }
                /* Runs in the first iteration, after the timer start was applied. */
                ruvo_event_loop_pend_callback(loop, block_250, nullptr);
            },
            [&](RuvoEventLoop* loop) {
                // Only the timer row allocated one; the tick row leaves the pointer null.
                if (timer)
                    ruvo_event_loop_timer_free(timer);
                // Interval 0 with a null callback switches the tick off. It runs in both rows, so
                // it must also be fine where no tick was set.
                ruvo_event_loop_tick_set(loop, 0, nullptr, nullptr);
            }
        );
        // One tick before the block ends, nothing may have fired although two deadlines have
        // passed.
        harness::advance(249);
        EXPECT_EQ(trace.get(), Strings{});
        // Ends at 450, after the deadline at 400 and before the one at 500.
        harness::advance(450 - 249);
        EXPECT_EQ(trace.get(), test.expected);
        thread.stop();
    }
}

// The callback drops its own watch and frees the queue while message 2 is still inside. The loop
// must not touch the queue after that callback returns.
TEST(EventLoop, UnsubscribeInsideOwnCallbackTakesEffectAtOnce) {
    Trace trace;
    QueueWatch watch = {&trace, nullptr, nullptr};
    watch.unsubscribe_and_free = true;
    bool still_subscribed = true;
    // Keeps the address for the question asked later, since the callback sets watch.queue to null.
    // It is stored in setup, before the run can reach the callback.
    void* freed_queue = nullptr;
    // No teardown hook here, because the callback has already unsubscribed and freed the queue.
    LoopThread thread([&](RuvoEventLoop* loop) {
        watch.loop = loop;
        watch.queue = ruvo_message_queue_alloc(4, sizeof(int));
        put_message(watch.queue, 1);
        put_message(watch.queue, 2);
        ruvo_event_loop_subscribe_message_queue(
            loop, watch.queue, RuvoEventLoopEventIn, queue_take_one, &watch
        );
        freed_queue = watch.queue;
    });
    /* The level still holds after the first call, yet no second call comes. */
    EXPECT_EQ(trace.get(), Strings{"message 1"});
    EXPECT_EQ(watch.queue, nullptr);
    thread.run_on_loop([&] {
        still_subscribed = ruvo_event_loop_is_subscribed(thread.loop(), freed_queue);
    });
    EXPECT_FALSE(still_subscribed);
    thread.stop();
}

namespace {

struct CustomWatch {
    Trace* trace;
};

// Traces the bits of one call in hexadecimal, so merged events are visible: 1, 2 and 4 in one call
// give "custom 0x7". With 8 hexadecimal digits the text needs 18 bytes with its terminator, well
// within the buffer.
void trace_custom(uint32_t events, void* context) {
    char text[32];
    snprintf(text, sizeof(text), "custom 0x%x", (unsigned)events);
    static_cast<CustomWatch*>(context)->trace->add(text);
}

// Shaped as an interrupt body; the loop to notify arrives as the context.
void raise_custom_8(void* context) {
    ruvo_event_loop_set_custom_event(static_cast<RuvoEventLoop*>(context), 8);
}

} // namespace

// Events are bits that add up until the loop delivers them, so three raises before the run cost
// one call. A delivered bit is gone: the later raise of 8 arrives as 0x8, not as 0xf.
TEST(EventLoop, CustomEventsRaisedBeforeTheRunArriveAsOneCall) {
    Trace trace;
    CustomWatch watch = {&trace};
    LoopThread thread([&](RuvoEventLoop* loop) {
        ruvo_event_loop_set_custom_event(loop, 1);
        ruvo_event_loop_set_custom_event(loop, 2);
        ruvo_event_loop_set_custom_event(loop, 4);
        /* Bits raised before the callback exists wait for it. */
        ruvo_event_loop_set_custom_event_callback(loop, trace_custom, &watch);
    });
    EXPECT_EQ(trace.get(), Strings{"custom 0x7"});

    host_run_in_interrupt(raise_custom_8, thread.loop());
    harness::settle();
    EXPECT_EQ(trace.get(), (Strings{"custom 0x7", "custom 0x8"}));
    thread.stop();
}

namespace {

struct SemaphoreWatch {
    Trace* trace;
    RuvoSemaphore* semaphore;
};

// Takes one unit without waiting and traces how many remain, so each call lowers the level that
// triggered it.
void take_semaphore(void* object, void* context) {
    SemaphoreWatch* watch = static_cast<SemaphoreWatch*>(context);
    ASSERT_EQ(ruvo_semaphore_acquire(watch->semaphore, 0), RuvoStatusOk);
    watch->trace->add("left " + std::to_string(ruvo_semaphore_get_count(watch->semaphore)));
}

} // namespace

TEST(EventLoop, SemaphoreAlreadyGivenIsServedInTheFirstIteration) {
    Trace trace;
    SemaphoreWatch watch = {&trace, nullptr};
    LoopThread thread(
        [&](RuvoEventLoop* loop) {
            // Starts full, with 2 of 2 units available, so no give happens after the subscription.
            // The loop must find the level by looking, and call twice to bring it to 0.
            watch.semaphore = ruvo_semaphore_alloc(2, 2);
            ruvo_event_loop_subscribe_semaphore(
                loop, watch.semaphore, RuvoEventLoopEventIn, take_semaphore, &watch
            );
        },
        [&](RuvoEventLoop* loop) {
            ruvo_event_loop_unsubscribe(loop, watch.semaphore);
            ruvo_semaphore_free(watch.semaphore);
        }
    );
    EXPECT_EQ(trace.get(), (Strings{"left 1", "left 0"}));
    /* A give from an interrupt wakes the loop too. */
    host_run_in_interrupt(
        [](void* semaphore) {
            EXPECT_EQ(ruvo_semaphore_release(static_cast<RuvoSemaphore*>(semaphore)), RuvoStatusOk);
        },
        watch.semaphore
    );
    harness::settle();
    // The give raised the count from 0 to 1 and the callback took it again, hence a second "left
    // 0".
    EXPECT_EQ(trace.get(), (Strings{"left 1", "left 0", "left 0"}));
    thread.stop();
}

namespace {

void trace_pending(void* context) {
    static_cast<Trace*>(context)->add("pending");
}

} // namespace

// A stop asked for before the run is remembered and wins over the queue, the pending callback and
// the custom event. The first run therefore returns with only "stopped" traced, and the second
// serves all three in the order message, pending, custom.
TEST(EventLoop, StopEndsTheRunBeforePendingWorkAndTheNextRunServesIt) {
    Trace trace;
    QueueWatch watch = {&trace, nullptr, nullptr};
    CustomWatch custom = {&trace};
    LoopThread thread(
        [&](RuvoEventLoop* loop) {
            watch.loop = loop;
            watch.queue = ruvo_message_queue_alloc(4, sizeof(int));
            ruvo_event_loop_subscribe_message_queue(
                loop, watch.queue, RuvoEventLoopEventIn, queue_take_one, &watch
            );
            put_message(watch.queue, 1);
            ruvo_event_loop_pend_callback(loop, trace_pending, &trace);
            ruvo_event_loop_set_custom_event_callback(loop, trace_custom, &custom);
            ruvo_event_loop_set_custom_event(loop, 1);
            // Comes last on purpose: everything else is already waiting when the first run sees
            // the stop.
            ruvo_event_loop_stop(loop);
        },
        [&](RuvoEventLoop* loop) {
            ruvo_event_loop_unsubscribe(loop, watch.queue);
            ruvo_message_queue_free(watch.queue);
        },
        2,
        [&](RuvoEventLoop*) { trace.add("stopped"); }
    );
    /* The second run needs no new notification to serve what the first one left. */
    EXPECT_EQ(trace.get(), (Strings{"stopped", "message 1", "pending", "custom 0x1"}));
    thread.stop();
    // The last "stopped" is written on the loop's thread after its run returned, so the thread
    // must have ended before the trace is read.
    thread.wait();
    EXPECT_EQ(trace.get().back(), "stopped");
}

// A start is a request that the loop applies later, and the interval getter reports the applied
// value only. Hence 0 right after asking for 50, 50 once the loop ran, still 50 right after asking
// for 70, and then 70.
TEST(EventLoop, TimerIntervalChangesOnlyWhenTheLoopAppliesTheStart) {
    RuvoEventLoopTimer* timer = nullptr;
    std::vector<uint32_t> seen;
    Trace trace;
    LoopThread thread(
        [&](RuvoEventLoop* loop) {
            timer =
                ruvo_event_loop_timer_alloc(loop, trace_timer, RuvoEventLoopTimerTypeOnce, &trace);
            ruvo_event_loop_timer_start(timer, 50);
            seen.push_back(ruvo_event_loop_timer_get_interval(timer));
        },
        [&](RuvoEventLoop*) { ruvo_event_loop_timer_free(timer); }
    );
    // The loop has settled and applied the first start by now; since the clock has not moved, the
    // timer has not fired.
    seen.push_back(ruvo_event_loop_timer_get_interval(timer));
    thread.run_on_loop([&] {
        ruvo_event_loop_timer_start(timer, 70);
        seen.push_back(ruvo_event_loop_timer_get_interval(timer));
    });
    seen.push_back(ruvo_event_loop_timer_get_interval(timer));
    EXPECT_EQ(seen, (std::vector<uint32_t>{0, 50, 50, 70}));

    /* The restart keeps 70 and starts counting again. */
    harness::advance(40);
    // Given 40 ticks into the 70, so the due tick moves from 70 to 110. The checks at 109 and 110
    // tell the two apart.
    thread.run_on_loop([&] { ruvo_event_loop_timer_restart(timer); });
    harness::advance(69);
    EXPECT_EQ(trace.get(), Strings{});
    harness::advance(1);
    EXPECT_EQ(trace.get(), Strings{"timer"});

    /* A restart before the loop applied a start runs with the interval just asked for. */
    thread.run_on_loop([&] {
        ruvo_event_loop_timer_start(timer, 90);
        ruvo_event_loop_timer_restart(timer);
    });
    // The start and restart came at tick 110, so the timer is due at 200. The checks fall on 199
    // and 200.
    harness::advance(89);
    EXPECT_EQ(trace.get(), Strings{"timer"});
    harness::advance(1);
    EXPECT_EQ(trace.get(), (Strings{"timer", "timer"}));
    EXPECT_EQ(ruvo_event_loop_timer_get_interval(timer), 90u);
    thread.stop();
}

/* A periodic timer restarted (an input came in) before the loop applied its first start runs
 * with that start's interval, not with none. */
TEST(EventLoop, PeriodicTimerRestartedBeforeItsFirstStartIsAppliedRuns) {
    RuvoEventLoopTimer* timer = nullptr;
    Trace trace;
    LoopThread thread(
        [&](RuvoEventLoop* loop) {
            timer = ruvo_event_loop_timer_alloc(
                loop, trace_timer, RuvoEventLoopTimerTypePeriodic, &trace
            );
            ruvo_event_loop_timer_start(timer, 30);
            ruvo_event_loop_timer_restart(timer);
        },
        [&](RuvoEventLoop*) { ruvo_event_loop_timer_free(timer); }
    );
    harness::advance(29);
    EXPECT_EQ(trace.get(), Strings{});
    harness::advance(1);
    EXPECT_EQ(trace.get(), Strings{"timer"});
    // A full further period proves the timer stayed periodic after the restart: it fires at 30 and
    // again at 60.
    harness::advance(30);
    EXPECT_EQ(trace.get(), (Strings{"timer", "timer"}));
    thread.stop();
}

// Both timers would be due at tick 10. One is stopped through the running loop, the other freed
// before its start was ever applied, and moving to tick 20 must show neither.
TEST(EventLoop, StoppedTimerDoesNotFireAndFreedTimerIsReleased) {
    Trace trace;
    RuvoEventLoopTimer* kept = nullptr;
    LoopThread thread(
        [&](RuvoEventLoop* loop) {
            kept =
                ruvo_event_loop_timer_alloc(loop, trace_timer, RuvoEventLoopTimerTypeOnce, &trace);
            RuvoEventLoopTimer* dropped =
                ruvo_event_loop_timer_alloc(loop, trace_timer, RuvoEventLoopTimerTypeOnce, &trace);
            ruvo_event_loop_timer_start(kept, 10);
            ruvo_event_loop_timer_start(dropped, 10);
            /* A later request replaces the queued start. */
            ruvo_event_loop_timer_free(dropped);
        },
        [&](RuvoEventLoop*) { ruvo_event_loop_timer_free(kept); }
    );
    thread.run_on_loop([&] { ruvo_event_loop_timer_stop(kept); });
    harness::advance(20);
    EXPECT_EQ(trace.get(), Strings{});
    // A stopped timer stays usable and can be started again. The single entry afterwards belongs
    // to it alone.
    thread.run_on_loop([&] { ruvo_event_loop_timer_start(kept, 10); });
    harness::advance(10);
    EXPECT_EQ(trace.get(), Strings{"timer"});
    thread.stop();
}

namespace {

// Tells request_when_due which timer to act on and whether to start it anew or stop it.
struct LateRequest {
    RuvoEventLoopTimer* timer;
    bool restart;
};

/* Holds the loop until the timer is due, then stops or restarts it from inside the iteration. */
void request_when_due(void* context) {
    LateRequest* late = static_cast<LateRequest*>(context);
    // The timer was started for 10 ticks too, so it is already due when this returns, but the loop
    // has had no chance to fire it.
    ruvo_delay_tick(10);
    if (late->restart)
        ruvo_event_loop_timer_start(late->timer, 10);
    else
        ruvo_event_loop_timer_stop(late->timer);
}

} // namespace

// Being due is not enough to fire: the latest request counts. At tick 10 the stopped timer stays
// silent for good, while the restarted one gets a new deadline at 10 + 10 and fires at 20 only.
TEST(EventLoop, ADueTimerStoppedOrRestartedInTheSameIterationKeepsToTheRequest) {
    struct Case {
        const char* title;
        bool restart;
        Strings at_10, at_30;
    };
    const std::vector<Case> cases = {
        {"stopped", false, {}, {}},
        {"restarted", true, {}, {"20"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.title);
        Trace trace;
        BlockedLoop blocked = {&trace, 0};
        LateRequest late = {nullptr, test.restart};
        LoopThread thread(
            [&](RuvoEventLoop* loop) {
                blocked.origin = ruvo_get_tick();
                late.timer = ruvo_event_loop_timer_alloc(
                    loop, trace_blocked_fire, RuvoEventLoopTimerTypeOnce, &blocked
                );
                ruvo_event_loop_timer_start(late.timer, 10);
                /* Runs in the first iteration, after the start was applied. */
                ruvo_event_loop_pend_callback(loop, request_when_due, &late);
            },
            [&](RuvoEventLoop*) { ruvo_event_loop_timer_free(late.timer); }
        );
        harness::advance(10);
        EXPECT_EQ(trace.get(), test.at_10);
        harness::advance(20);
        EXPECT_EQ(trace.get(), test.at_30);
        thread.stop();
    }
}

// Covers how the flags combine. Once ends the watch after its first callback, and edge calls once
// per put without looking at what remains in the queue, so two untouched messages still give just
// two events.
TEST(EventLoop, OnceAndEdgeSubscriptions) {
    struct Case {
        const char* title;
        RuvoEventLoopEvent event;
        bool take;
        Strings expected;
        bool subscribed_after;
    };
    /* Two messages are put one at a time while the loop runs. */
    const std::vector<Case> cases = {
        {"level", RuvoEventLoopEventIn, true, {"message 1", "message 2"}, true},
        {"once", RuvoEventLoopEventIn | RuvoEventLoopEventFlagOnce, true, {"message 1"}, false},
        {"edge leaves the level alone",
         RuvoEventLoopEventIn | RuvoEventLoopEventFlagEdge,
         false,
         {"event", "event"},
         true},
        {"edge once",
         RuvoEventLoopEventIn | RuvoEventLoopEventFlagEdge | RuvoEventLoopEventFlagOnce,
         false,
         {"event"},
         false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.title);
        Trace trace;
        QueueWatch watch = {&trace, nullptr, nullptr};
        watch.take = test.take;
        bool subscribed = false;
        LoopThread thread(
            [&](RuvoEventLoop* loop) {
                watch.loop = loop;
                watch.queue = ruvo_message_queue_alloc(4, sizeof(int));
                ruvo_event_loop_subscribe_message_queue(
                    loop, watch.queue, test.event, queue_take_one, &watch
                );
            },
            [&](RuvoEventLoop* loop) {
                // The once rows have already lost their watch by now, so the variant that accepts
                // an unwatched object is needed.
                ruvo_event_loop_maybe_unsubscribe(loop, watch.queue);
                ruvo_message_queue_free(watch.queue);
            }
        );
        put_message(watch.queue, 1);
        // Lets the loop handle the first message before the second is put, so the two arrive as
        // separate notifications.
        harness::settle();
        put_message(watch.queue, 2);
        harness::settle();
        // Asked before the stop, because teardown removes the watch in every row.
        thread.run_on_loop([&] {
            subscribed = ruvo_event_loop_is_subscribed(thread.loop(), watch.queue);
        });
        EXPECT_EQ(trace.get(), test.expected);
        EXPECT_EQ(subscribed, test.subscribed_after);
        thread.stop();
    }
}

// A notification alone must not use up a once watch. The loop checks the level again when its turn
// comes, finds the queue empty, makes no call and keeps the watch, so message 2 is still
// delivered.
TEST(EventLoop, OnceWatchWhoseLevelVanishedBeforeItsTurnStaysWatched) {
    Trace trace;
    QueueWatch watch = {&trace, nullptr, nullptr};
    LoopThread thread(
        [&](RuvoEventLoop* loop) {
            watch.loop = loop;
            watch.queue = ruvo_message_queue_alloc(4, sizeof(int));
            ruvo_event_loop_subscribe_message_queue(
                loop,
                watch.queue,
                RuvoEventLoopEventIn | RuvoEventLoopEventFlagOnce,
                queue_take_one,
                &watch
            );
            /* Notified, but someone else took the message before the loop looked. */
            put_message(watch.queue, 1);
            int message = 0;
            ASSERT_EQ(ruvo_message_queue_get(watch.queue, &message, 0), RuvoStatusOk);
        },
        [&](RuvoEventLoop* loop) {
            ruvo_event_loop_maybe_unsubscribe(loop, watch.queue);
            ruvo_message_queue_free(watch.queue);
        }
    );
    EXPECT_EQ(trace.get(), Strings{});
    put_message(watch.queue, 2);
    harness::settle();
    EXPECT_EQ(trace.get(), Strings{"message 2"});
    thread.stop();
}

// While it runs, the loop installs its own signal callback on a thread that has none, and takes it
// away when the run returns. The callback answers false to the early warning and true to the exit
// signal, which also ends the run, so no stop call is needed.
TEST(EventLoop, ExitSignalStopsALoopWithoutItsOwnSignalCallback) {
    RuvoThreadSignalCallback during = nullptr;
    RuvoThreadSignalCallback after = nullptr;
    LoopThread thread(
        [&](RuvoEventLoop*) {},
        nullptr,
        1,
        [&](RuvoEventLoop*) { after = ruvo_thread_get_signal_callback(ruvo_thread_get_current()); }
    );
    thread.run_on_loop([&] { during = ruvo_thread_get_signal_callback(ruvo_thread_get_current()); }
    );
    EXPECT_EQ(during, ruvo_event_loop_signal_callback);
    EXPECT_FALSE(ruvo_thread_signal(thread.thread().thread(), RuvoSignalAboutToExit, nullptr));
    EXPECT_TRUE(ruvo_thread_signal(thread.thread().thread(), RuvoSignalExit, nullptr));
    // The hook that stores after runs on the loop's thread, so the thread must have ended before
    // the value is read.
    thread.wait();
    EXPECT_EQ(after, nullptr);
}

// Shows that both kinds of object drive the loop like a queue does. Each callback removes what
// woke it, since both watches are level watches and would otherwise be called again.
TEST(EventLoop, EventFlagAndStreamBufferWatches) {
    Trace trace;
    RuvoEventFlag* flag = nullptr;
    RuvoStreamBuffer* buffer = nullptr;
    LoopThread thread(
        [&](RuvoEventLoop* loop) {
            flag = ruvo_event_flag_alloc();
            // Holds 16 bytes with a trigger level of 4, so the first 2 bytes sent stay unnoticed
            // and the next 2 wake the loop.
            buffer = ruvo_stream_buffer_alloc(16, 4);
            ruvo_event_loop_subscribe_event_flag(
                loop,
                flag,
                RuvoEventLoopEventIn,
                [](void* object, void* context) {
                    // Clearing returns the bits as they were before, so one call both reads the
                    // flag and ends its level.
                    uint32_t bits =
                        ruvo_event_flag_clear(static_cast<RuvoEventFlag*>(object), 0xFFFFFF);
                    static_cast<Trace*>(context)->add("flag " + std::to_string(bits));
                },
                &trace
            );
            ruvo_event_loop_subscribe_stream_buffer(
                loop,
                buffer,
                RuvoEventLoopEventIn,
                [](void* object, void* context) {
                    char data[16];
                    // The array is as large as the buffer, so one receive can empty it. The
                    // received size bounds the string, as the data has no terminator.
                    size_t size = ruvo_stream_buffer_receive(
                        static_cast<RuvoStreamBuffer*>(object), data, sizeof(data), 0
                    );
                    static_cast<Trace*>(context)->add("bytes " + std::string(data, size));
                },
                &trace
            );
        },
        [&](RuvoEventLoop* loop) {
            ruvo_event_loop_unsubscribe(loop, flag);
            ruvo_event_loop_unsubscribe(loop, buffer);
            ruvo_event_flag_free(flag);
            ruvo_stream_buffer_free(buffer);
        }
    );
    ruvo_event_flag_set(flag, 5);
    harness::settle();
    /* Below the trigger level nothing wakes the loop. */
    ruvo_stream_buffer_send(buffer, "ab", 2, 0);
    harness::settle();
    EXPECT_EQ(trace.get(), Strings{"flag 5"});
    ruvo_stream_buffer_send(buffer, "cd", 2, 0);
    harness::settle();
    EXPECT_EQ(trace.get(), (Strings{"flag 5", "bytes abcd"}));
    thread.stop();
}

// Each statement runs in a child process that is expected to die with the given text in its error
// output. Nothing created there needs freeing, and the loops of this process are not affected.
TEST(EventLoopDeathTest, MisuseCrashes) {
    EXPECT_DEATH(
        {
            RuvoEventLoop* loop = ruvo_event_loop_alloc();
            RuvoEventLoopTimer* timer = ruvo_event_loop_timer_alloc(
                loop, [](void*) {}, RuvoEventLoopTimerTypePeriodic, nullptr
            );
            ruvo_event_loop_timer_start(timer, 0);
        },
        "Periodic event loop timer needs a non-zero interval"
    );
    // An object can be watched once per loop, even if the second subscription asks for the other
    // direction.
    EXPECT_DEATH(
        {
            RuvoEventLoop* loop = ruvo_event_loop_alloc();
            RuvoSemaphore* semaphore = ruvo_semaphore_alloc(1, 0);
            ruvo_event_loop_subscribe_semaphore(
                loop, semaphore, RuvoEventLoopEventIn, [](void*, void*) {}, nullptr
            );
            ruvo_event_loop_subscribe_semaphore(
                loop, semaphore, RuvoEventLoopEventOut, [](void*, void*) {}, nullptr
            );
        },
        "ruvo_check failed"
    );
    // Once a timer's free was asked for, no further request is accepted, even though the loop has
    // not run to apply it.
    EXPECT_DEATH(
        {
            RuvoEventLoop* loop = ruvo_event_loop_alloc();
            RuvoEventLoopTimer* timer = ruvo_event_loop_timer_alloc(
                loop, [](void*) {}, RuvoEventLoopTimerTypeOnce, nullptr
            );
            ruvo_event_loop_timer_free(timer);
            ruvo_event_loop_timer_start(timer, 1);
        },
        "ruvo_check failed"
    );
    // A subscription names one direction; In and Out together are refused.
    EXPECT_DEATH(
        {
            RuvoEventLoop* loop = ruvo_event_loop_alloc();
            RuvoSemaphore* semaphore = ruvo_semaphore_alloc(1, 0);
            ruvo_event_loop_subscribe_semaphore(
                loop,
                semaphore,
                RuvoEventLoopEventIn | RuvoEventLoopEventOut,
                [](void*, void*) {},
                nullptr
            );
        },
        "Fatal Error"
    );
    EXPECT_DEATH(
        {
            RuvoEventLoop* loop = ruvo_event_loop_alloc();
            RuvoSemaphore* semaphore = ruvo_semaphore_alloc(1, 0);
            ruvo_event_loop_subscribe_semaphore(
                loop, semaphore, RuvoEventLoopEventIn, [](void*, void*) {}, nullptr
            );
            /* A subscription left behind would dangle in the semaphore's link. */
            ruvo_event_loop_free(loop);
        },
        "ruvo_check failed"
    );
    // An interval of 0 means no tick and is accepted only with a null callback, which is how the
    // blocked loop test switches its tick off.
    EXPECT_DEATH(
        {
            RuvoEventLoop* loop = ruvo_event_loop_alloc();
            ruvo_event_loop_tick_set(
                loop, 0, [](void*) {}, nullptr
            );
        },
        "ruvo_check failed"
    );
    /* The test's main thread is a kernel task but no RuvoThread. */
    EXPECT_DEATH(ruvo_event_loop_run(ruvo_event_loop_alloc()), "ruvo_check failed");
}

// A loop belongs to the thread that allocated it. Here the main thread tries to queue a callback
// on a loop owned by the LoopThread, which must crash instead of racing with it.
TEST(EventLoopDeathTest, OwnerOnlyCallsCrashFromAnotherThread) {
    RuvoEventLoop* loop = nullptr;
    // Hands the loop's address out to the main thread. The constructor settles before it returns,
    // so the pointer is set by the time it is used.
    LoopThread thread([&](RuvoEventLoop* own) { loop = own; });
    EXPECT_DEATH(
        ruvo_event_loop_pend_callback(
            loop, [](void*) {}, nullptr
        ),
        "ruvo_check failed"
    );
    thread.stop();
}

// Supplies main. The scheduler has to be running before the first test, because each LoopThread
// waits for its thread to make progress. Death tests use the threadsafe style, which starts the
// program anew for the child instead of relying on a plain fork of a process with many threads.
ZOLT_TEST_MAIN()
