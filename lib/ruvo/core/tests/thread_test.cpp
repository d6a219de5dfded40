/*
 * Checks RuvoThread and its flags, streams, storage, heap trace and snapshots on a FreeRTOS kernel
 * whose time the tests move forward themselves. The test code runs on a host thread that is no
 * RuvoThread, so work that needs a current thread goes through run_in_thread or a thread body. A
 * body has finished when its thread reaches Stopped, which the "Init" thread sets after the thread
 * itself has reported Stopping; tests wait for that with advance_until before they free a thread.
 * Bodies and callbacks get pointers to locals of the test, so those locals must outlive the
 * thread. Interrupt cases run through host_run_in_interrupt, and misuse runs in death tests
 * because it ends the process.
 */
#include "core_test_kernel.h"

#include <atomic>
#include <string>

#include "crash.h"
#include "kernel.h"
#include "log.h"
#include "thread.h"

using core_test::advance_until;
using core_test::run_in_thread;
using core_test::settle;
using core_test::Trace;

namespace {

// Carries a number through the context pointer, so a thread created with (void*)7 must report
// return code 7.
int32_t return_value_body(void* context) {
    return (int32_t)(intptr_t)context;
}

/* ---- application ids ---- */

struct AppidCase {
    const char* creator_appid; /* appid of the creating RuvoThread */
    const char* expected;
};

TEST(ThreadAppid, BeforeSchedulerIsDriver) {
    EXPECT_STREQ(
        ruvo_thread_get_appid(ruvo_thread_get_id(core_test::g_pre_scheduler_thread)), "system"
    ) << "not started yet: no object in slot 1";
    // The same object is queried before and after its start: first it answers "system", then
    // "driver" from inside its own body. The test needs it not to have been started yet.
    RuvoThread* thread = core_test::g_pre_scheduler_thread;
    std::string seen;
    ruvo_thread_set_callback(thread, core_test::function_body);
    std::function<void()> body = [&] {
        seen = ruvo_thread_get_appid(ruvo_thread_get_current_id());
    };
    ruvo_thread_set_context(thread, &body);
    ruvo_thread_start(thread);
    ASSERT_TRUE(advance_until([&] {
        return ruvo_thread_get_state(thread) == RuvoThreadStateStopped;
    }));
    EXPECT_EQ(seen, "driver");
}

TEST(ThreadAppid, InheritedFromCreatingThread) {
    // The null row covers a creator whose id was cleared: its child must report "unknown" and not
    // a null pointer.
    const AppidCase cases[] = {
        {"zolt", "zolt"},
        {"storage", "storage"},
        {nullptr, "unknown"},
    };
    for (const AppidCase& c : cases) {
        std::string child_appid;
        RuvoThread* parent = ruvo_thread_alloc();
        std::function<void()> child_body = [&] {
            child_appid = ruvo_thread_get_appid(ruvo_thread_get_current_id());
        };
        std::function<void()> body = [&] {
            // The child has to be allocated here, inside the parent's body, because it takes its
            // id from the thread that creates it. Nothing sets an id on the child itself.
            RuvoThread* child =
                ruvo_thread_alloc_ex("Child", 1024, core_test::function_body, &child_body);
            ruvo_thread_start(child);
            ruvo_thread_join(child);
            ruvo_thread_free(child);
        };
        ruvo_thread_set_name(parent, "Parent");
        ruvo_thread_set_stack_size(parent, 4096);
        ruvo_thread_set_callback(parent, core_test::function_body);
        ruvo_thread_set_context(parent, &body);
        // Set before the start, so that the id is in place when the body creates the child.
        ruvo_thread_set_appid(parent, c.creator_appid);
        ruvo_thread_start(parent);
        ASSERT_TRUE(advance_until([&] {
            return ruvo_thread_get_state(parent) == RuvoThreadStateStopped;
        }));
        ruvo_thread_free(parent);
        EXPECT_EQ(child_appid, c.expected) << (c.creator_appid ? c.creator_appid : "(null)");
    }
}

TEST(ThreadAppid, CreatedByPlainKernelTaskIsUnknown) {
    // The task function is a lambda without captures, as xTaskCreate needs a plain function
    // pointer, so it can reach these variables only because they are static.
    static std::atomic<RuvoThread*> created{nullptr};
    static std::atomic<bool> done{false};
    xTaskCreate(
        [](void*) {
            created = ruvo_thread_alloc();
            // Stored after the pointer, so a test that sees done also sees the created thread.
            done = true;
            // A FreeRTOS task function must not return; it deletes its own task instead.
            vTaskDelete(nullptr);
        },
        "PlainTask",
        1024,
        nullptr,
        RuvoThreadPriorityNormal,
        nullptr
    );
    ASSERT_TRUE(advance_until([] { return done.load(); }));
    RuvoThread* thread = created.load();
    // A thread from the plain allocator has to be given a stack size and a callback before it can
    // start; starting it bare is one of the crashes tested below.
    ruvo_thread_set_stack_size(thread, 1024);
    ruvo_thread_set_callback(thread, core_test::function_body);
    std::string seen;
    std::function<void()> body = [&] {
        seen = ruvo_thread_get_appid(ruvo_thread_get_current_id());
    };
    ruvo_thread_set_context(thread, &body);
    ruvo_thread_start(thread);
    ASSERT_TRUE(advance_until([&] {
        return ruvo_thread_get_state(thread) == RuvoThreadStateStopped;
    }));
    ruvo_thread_free(thread);
    EXPECT_EQ(seen, "unknown");
}

TEST(ThreadIdentity, FromInterruptAndForNullIds) {
    struct Seen {
        const char* name;
        const char* appid;
        uint32_t stack;
        RuvoThreadId id;
    } seen{};
    // Fetched ahead of the interrupt, so the handler queries a valid id. The fixed answers it gets
    // then come from the interrupt context and not from a bad id.
    seen.id = ruvo_thread_get_id(core_test::g_init_thread);
    host_run_in_interrupt(
        [](void* context) {
            Seen* s = static_cast<Seen*>(context);
            s->name = ruvo_thread_get_name(s->id);
            s->appid = ruvo_thread_get_appid(s->id);
            s->stack = ruvo_thread_get_stack_space(s->id);
        },
        &seen
    );
    EXPECT_EQ(seen.name, nullptr);
    EXPECT_STREQ(seen.appid, "system");
    EXPECT_EQ(seen.stack, 0u);

    EXPECT_EQ(ruvo_thread_get_name(nullptr), nullptr);
    EXPECT_STREQ(ruvo_thread_get_appid(nullptr), "system");
    EXPECT_EQ(ruvo_thread_get_stack_space(nullptr), 0u);
    // The same id gives its real name and appid outside the interrupt, which shows that the
    // answers above depended on the context.
    EXPECT_STREQ(ruvo_thread_get_name(seen.id), "Init");
    EXPECT_STREQ(ruvo_thread_get_appid(seen.id), "driver");
}

TEST(ThreadIdentity, LongNamesAreCutTo31Characters) {
    std::string name;
    run_in_thread(
        [&] { name = ruvo_thread_get_name(ruvo_thread_get_current_id()); },
        "ThisThreadNameIsMuchLongerThanTheKernelKeeps"
    );
    // The given name has 44 characters, so the thread reports "ThisThreadNameIsMuchLongerThanT".
    EXPECT_EQ(name, std::string("ThisThreadNameIsMuchLongerThanTheKernelKeeps").substr(0, 31));
}

/* ---- states ---- */

struct StateTrace {
    Trace trace;
    // Records the state's number and the name of the thread that runs the callback, which need not
    // be the thread changing state. The host thread has no name, so null is written as "host".
    static void callback(RuvoThread* thread, RuvoThreadState state, void* context) {
        const char* name = ruvo_thread_get_name(ruvo_thread_get_current_id());
        static_cast<StateTrace*>(context)->trace.add(
            std::to_string(state) + "@" + (name ? name : "host")
        );
    }
};

TEST(ThreadState, CallbackPerTransitionOnItsThread) {
    StateTrace states;
    RuvoThread* thread = ruvo_thread_alloc_ex("Worker", 2048, return_value_body, (void*)7);
    // Registered before the start, because Starting is already reported from within the start
    // call's thread.
    ruvo_thread_set_state_callback(thread, StateTrace::callback);
    ruvo_thread_set_state_context(thread, &states);

    // Each round waits for Stopped before the next start, since starting a thread that is still
    // running crashes.
    for (int round = 0; round < 2; round++) {
        ruvo_thread_start(thread);
        ASSERT_TRUE(advance_until([&] {
            return ruvo_thread_get_state(thread) == RuvoThreadStateStopped;
        }));
        EXPECT_EQ(ruvo_thread_get_return_code(thread), 7);
    }
    ruvo_thread_free(thread);

    /* Starting on the starter (the test's host thread), Running and Stopping on the thread,
     * Stopped on the reaper; the second round reuses the object. */
    const std::vector<std::string> one_round = {"2@host", "3@Worker", "1@Worker", "0@Init"};
    std::vector<std::string> expected = one_round;
    expected.insert(expected.end(), one_round.begin(), one_round.end());
    EXPECT_EQ(states.trace.get(), expected);
}

TEST(ThreadState, JoinWaitsForTheReaper) {
    /* Hold the reaper so that a finished body stays Stopping. */
    vTaskSuspend((TaskHandle_t)ruvo_thread_get_id(core_test::g_init_thread));

    std::atomic<bool> body_done{false};
    std::atomic<bool> joined{false};
    // -1 is no thread state, so the final check can't pass unless join returned and the state was
    // stored.
    std::atomic<int> state_at_join{-1};
    std::function<void()> work = [&] { body_done = true; };
    RuvoThread* worker = ruvo_thread_alloc_ex("Worker", 2048, core_test::function_body, &work);
    std::function<void()> join = [&] {
        ruvo_thread_join(worker);
        state_at_join = ruvo_thread_get_state(worker);
        joined = true;
    };
    RuvoThread* joiner = ruvo_thread_alloc_ex("Joiner", 2048, core_test::function_body, &join);

    ruvo_thread_start(worker);
    // With the reaper held, the worker gets as far as Stopping and stays there; waiting for
    // Stopped here would not succeed.
    ASSERT_TRUE(advance_until([&] {
        return ruvo_thread_get_state(worker) == RuvoThreadStateStopping;
    }));
    EXPECT_TRUE(body_done);
    ruvo_thread_start(joiner);
    // Gives the joiner 20 ticks in which it could wrongly return. Time has to be moved by hand, or
    // its delays would not run out.
    for (int i = 0; i < 20; i++) {
        host_time_advance(1);
    }
    EXPECT_FALSE(joined) << "join returned before the reaper ran";
    EXPECT_EQ(ruvo_thread_get_state(worker), RuvoThreadStateStopping);

    // The reaper must run again before anything can reach Stopped, and that includes the joiner
    // awaited next.
    vTaskResume((TaskHandle_t)ruvo_thread_get_id(core_test::g_init_thread));
    ASSERT_TRUE(advance_until([&] {
        return ruvo_thread_get_state(joiner) == RuvoThreadStateStopped;
    }));
    EXPECT_TRUE(joined);
    // The state was read right after join returned, so it shows that join itself waited for
    // Stopped and not just for the end of the body.
    EXPECT_EQ(state_at_join, RuvoThreadStateStopped);
    ruvo_thread_free(worker);
    ruvo_thread_free(joiner);
}

TEST(ThreadState, JoinPollsEveryTwoTicks) {
    std::atomic<uint32_t> joined_at{0};
    RuvoThread* worker = ruvo_thread_alloc_ex("Worker", 2048, return_value_body, nullptr);
    std::function<void()> join = [&] {
        // The worker is started by the joiner itself, so the tick count begins right at the join.
        ruvo_thread_start(worker);
        const uint32_t start = ruvo_get_tick();
        ruvo_thread_join(worker);
        joined_at = ruvo_get_tick() - start;
    };
    run_in_thread(join, "Joiner");
    // How many polls are needed is left open. Waits of 0, 2 or 4 ticks pass; 3 would mean a
    // different polling step.
    EXPECT_EQ(joined_at.load() % 2, 0u);
    ruvo_thread_free(worker);
}

TEST(ThreadState, SignalGoesToTheCallbackOnTheCallersThread) {
    RuvoThread* thread = ruvo_thread_alloc_ex("Signalled", 1024, return_value_body, nullptr);
    // Without a callback a signal is reported as not handled.
    EXPECT_FALSE(ruvo_thread_signal(thread, RuvoSignalExit, nullptr));

    struct Seen {
        // 99 differs from the signal sent, so a callback that did not run is noticed.
        uint32_t signal = 99;
        void* arg = nullptr;
        void* context = nullptr;
    } seen;
    ruvo_thread_set_signal_callback(
        thread,
        [](uint32_t signal, void* arg, void* context) {
            Seen* s = static_cast<Seen*>(context);
            s->signal = signal;
            s->arg = arg;
            s->context = context;
            // This result becomes the result of the signal call: true for the exit signal, false
            // for the custom one below.
            return signal == RuvoSignalExit;
        },
        &seen
    );
    int marker = 0;
    // The thread has not been started, so the callback can only run on the caller, and its effects
    // can be checked as soon as the call returns.
    EXPECT_TRUE(ruvo_thread_signal(thread, RuvoSignalExit, &marker));
    EXPECT_EQ(seen.signal, (uint32_t)RuvoSignalExit);
    EXPECT_EQ(seen.arg, &marker);
    EXPECT_EQ(seen.context, &seen);
    EXPECT_FALSE(ruvo_thread_signal(thread, RuvoSignalCustom, nullptr));
    ruvo_thread_free(thread);
}

/* ---- standard streams ---- */

struct Capture {
    Trace chunks;
    // Stores each call as a chunk of its own, so the tests compare where the output was split and
    // not just the joined text.
    static void write(const char* data, size_t size, void* context) {
        static_cast<Capture*>(context)->chunks.add(std::string(data, size));
    }
};

struct StdoutCase {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::string> before_end; /* what the callback got before the body returned */
    std::vector<std::string> after_end;
};

TEST(ThreadStdout, LineBuffered) {
    const StdoutCase cases[] = {
        {"unfinished line waits", {"ab"}, {}, {"ab"}},
        {"line in one write goes at once", {"ab\n"}, {"ab\n"}, {"ab\n"}},
        {"buffer goes first, then the line", {"ab", "c\n"}, {"ab", "c\n"}, {"ab", "c\n"}},
        {"flush after every line feed", {"a\nb\nc"}, {"a\n", "b\n"}, {"a\n", "b\n", "c"}},
        {"empty write flushes", {"ab", ""}, {"ab"}, {"ab"}},
    };
    for (const StdoutCase& c : cases) {
        // Declared outside the body because the last flush comes after the body has returned and
        // still writes into it.
        Capture capture;
        std::vector<std::string> before_end;
        run_in_thread([&] {
            ruvo_thread_set_stdout_callback(Capture::write, &capture);
            for (const std::string& w : c.writes) {
                EXPECT_EQ(ruvo_thread_stdout_write(w.data(), w.size()), w.size()) << c.name;
            }
            // Taken while the body is still running, so it leaves out what the flush at the end
            // adds.
            before_end = capture.chunks.get();
        });
        EXPECT_EQ(before_end, c.before_end) << c.name;
        EXPECT_EQ(capture.chunks.get(), c.after_end) << c.name;
    }
}

TEST(ThreadStdout, ReplacingTheCallbackFlushesThroughTheOldOne) {
    Capture first;
    Capture second;
    run_in_thread([&] {
        ruvo_thread_set_stdout_callback(Capture::write, &first);
        ruvo_thread_stdout_write("part", 4);
        // "part" is still waiting here and must go to the old callback. If the switch came without
        // a flush, the second capture would receive it in front of "x\n".
        ruvo_thread_set_stdout_callback(Capture::write, &second);
        ruvo_thread_stdout_write("x\n", 2);
        EXPECT_EQ(ruvo_thread_get_stdout_callback(), Capture::write);
        // Null data writes nothing and reports 0, whatever size is given.
        EXPECT_EQ(ruvo_thread_stdout_write(nullptr, 3), 0u);
    });
    EXPECT_EQ(first.chunks.get(), std::vector<std::string>{"part"});
    EXPECT_EQ(second.chunks.get(), std::vector<std::string>{"x\n"});
}

TEST(ThreadStdout, WithoutCallbackGoesToTheLogOutputsRaw) {
    static Capture log;
    RuvoLogHandler handler = {
        .callback = [](const uint8_t* data, size_t size, void* context
                    ) { Capture::write((const char*)data, size, context); },
        .context = &log,
    };
    ASSERT_TRUE(ruvo_log_add_handler(handler));
    run_in_thread([&] {
        ruvo_thread_stdout_write("no", 2);
        ruvo_thread_stdout_write(" callback\n", 10);
    });
    // Removed with the same handler value it was added with, so that later tests don't write into
    // this capture.
    ruvo_log_remove_handler(handler);
    // The text arrives as written, without the level and tag that log records carry.
    EXPECT_EQ(log.chunks.get(), (std::vector<std::string>{"no", " callback\n"}));
}

TEST(ThreadStdin, ReadsThroughTheCallback) {
    struct Source {
        size_t asked_size = 0;
        uint32_t asked_timeout = 0;
    } source;
    // Each starts with a value other than the expected one, so a read that did not take place
    // can't pass as 0 or 3.
    size_t without = 99;
    size_t with = 0;
    char buffer[8] = {};
    run_in_thread([&] {
        // Read before a callback is set: the answer is 0 bytes.
        without = ruvo_thread_stdin_read(buffer, sizeof(buffer), 5);
        ruvo_thread_set_stdin_callback(
            [](char* data, size_t size, uint32_t timeout, void* context) -> size_t {
                Source* s = static_cast<Source*>(context);
                s->asked_size = size;
                s->asked_timeout = timeout;
                memcpy(data, "hey", 3);
                // The callback's count is handed back to the reader, even when it is smaller than
                // the buffer.
                return 3;
            },
            &source
        );
        with = ruvo_thread_stdin_read(buffer, sizeof(buffer), 42);
    });
    EXPECT_EQ(without, 0u);
    EXPECT_EQ(with, 3u);
    EXPECT_EQ(std::string(buffer, 3), "hey");
    EXPECT_EQ(source.asked_size, sizeof(buffer));
    EXPECT_EQ(source.asked_timeout, 42u);
}

/* ---- heap accounting ---- */

struct BalanceCase {
    const char* name;
    size_t kept;        /* bytes the body leaves allocated, 0 for none */
    const char* record; /* the record's level and message, up to the count */
};

TEST(ThreadHeapTrace, ReportsTheAllocationBalance) {
    const BalanceCase cases[] = {
        {"balanced", 0, "[I][RuvoThread] \x1b[0mTraced allocation balance: 0\r\n"},
        {"leaking", 100, "[E][RuvoThread] \x1b[0mTraced allocation balance: 1"},
    };
    static Trace log;
    RuvoLogHandler handler = {
        .callback = [](const uint8_t* data,
                       size_t size,
                       void*) { log.add(std::string((const char*)data, size)); },
        .context = nullptr,
    };
    ASSERT_TRUE(ruvo_log_add_handler(handler));
    for (const BalanceCase& c : cases) {
        // The trace is shared by both cases, so each one looks only at chunks added after this
        // point. Otherwise the second could match text from the first.
        const size_t seen_before = log.get().size();
        void* kept = nullptr;
        std::function<void()> body = [&] {
            // An allocation that is freed again must not show up in the balance.
            void* scratch = malloc(100);
            free(scratch);
            if (c.kept)
                kept = malloc(c.kept);
        };
        RuvoThread* thread = ruvo_thread_alloc_ex("Traced", 2048, core_test::function_body, &body);
        ruvo_thread_enable_heap_trace(thread);
        ruvo_thread_start(thread);
        ASSERT_TRUE(advance_until([&] {
            return ruvo_thread_get_state(thread) == RuvoThreadStateStopped;
        }));
        ruvo_thread_free(thread);
        // Freed after the thread has stopped, so the block still counts as outstanding when the
        // balance is reported.
        free(kept);

        const std::vector<std::string> chunks = log.get();
        std::string text;
        // A record may reach the handler in several chunks, so they are joined before the search.
        for (size_t i = seen_before; i < chunks.size(); i++)
            text += chunks[i];
        EXPECT_NE(text.find(c.record), std::string::npos) << c.name << ": " << text;
    }
    ruvo_log_remove_handler(handler);
}

/* ---- thread flags ---- */

struct FlagCase {
    const char* name;
    uint32_t preset; /* set before the wait */
    uint32_t flags;  /* waited for */
    uint32_t options;
    uint32_t timeout;
    uint32_t expected;
    uint32_t left;  /* the task's flag word afterwards */
    uint32_t ticks; /* ticks the wait took */
};

TEST(ThreadFlags, WaitResults) {
    const FlagCase cases[] = {
        {"any present", 0x5, 0x1, RuvoFlagWaitAny, 10, 0x5, 0x4, 0},
        {"any of several", 0x4, 0x6, RuvoFlagWaitAny, 10, 0x4, 0x0, 0},
        {"all present", 0x7, 0x3, RuvoFlagWaitAll, 10, 0x7, 0x4, 0},
        {"no clear keeps the bits", 0x3, 0x1, RuvoFlagWaitAny | RuvoFlagNoClear, 0, 0x3, 0x3, 0},
        {"empty, no wait", 0x0, 0x1, RuvoFlagWaitAny, 0, RuvoFlagErrorResource, 0x0, 0},
        {"empty, timeout", 0x0, 0x1, RuvoFlagWaitAny, 10, RuvoFlagErrorTimeout, 0x0, 10},
        {"all partly, no wait", 0x1, 0x3, RuvoFlagWaitAll, 0, RuvoFlagErrorResource, 0x0, 0},
        {"all partly, timeout", 0x1, 0x3, RuvoFlagWaitAll, 7, RuvoFlagErrorTimeout, 0x0, 7},
        {"other bit only", 0x8, 0x1, RuvoFlagWaitAny, 5, RuvoFlagErrorTimeout, 0x8, 5},
        {"bit 31", 0x1, 0x80000000, RuvoFlagWaitAny, 0, RuvoFlagErrorParameter, 0x1, 0},
        {"bit 30 is usable", 0x40000000, 0x40000000, RuvoFlagWaitAny, 0, 0x40000000, 0x0, 0},
    };
    for (const FlagCase& c : cases) {
        uint32_t result = 0;
        uint32_t left = 0;
        uint32_t ticks = 0;
        // Each row gets a thread of its own, so no flags are carried over from the row before.
        run_in_thread([&] {
            RuvoThreadId self = ruvo_thread_get_current_id();
            if (c.preset) {
                // Setting flags answers with the word after the change.
                EXPECT_EQ(ruvo_thread_flags_set(self, c.preset), c.preset) << c.name;
            }
            const uint32_t start = ruvo_get_tick();
            result = ruvo_thread_flags_wait(c.flags, c.options, c.timeout);
            ticks = ruvo_get_tick() - start;
            /* Read the word without changing it. */
            left = ruvo_thread_flags_set(self, 0);
        });
        EXPECT_EQ(result, c.expected) << c.name;
        EXPECT_EQ(left, c.left) << c.name;
        EXPECT_EQ(ticks, c.ticks) << c.name;
    }
}

/* A waiter that ends as soon as its flag arrives: the setter must not touch it after the wake
 * (the task is gone by then; its static control block stays readable, so a second kernel call on
 * it asserts rather than reading freed memory). */
void wait_then_end(void* context) {
    static_cast<std::atomic<bool>*>(context)->store(true);
    ruvo_thread_flags_wait(0x1, RuvoFlagWaitAny, RuvoWaitForever);
    // Ends the task straight after the wake, to leave the setter as little time as possible.
    vTaskDelete(nullptr);
}

TEST(ThreadFlags, SetNeverTouchesAWaiterThatEndsOnTheWake) {
    run_in_thread([] {
        // Each round has its own control block, so a deleted one is not overwritten by the next
        // task. The stack can be shared because the rounds don't overlap.
        static StaticTask_t tcbs[300];
        static StackType_t stack[1024];
        for (int i = 0; i < 300; i++) {
            StaticTask_t& tcb = tcbs[i];
            std::atomic<bool> started{false};
            TaskHandle_t task =
                xTaskCreateStatic(wait_then_end, "FlagWaiter", 1024, &started, 1, stack, &tcb);
            // Both conditions are needed: started shows that the task has run, and blocked that it
            // has reached the wait. A flag set earlier would be found without any wake.
            while (!started || eTaskGetState(task) != eBlocked)
                taskYIELD();
            ASSERT_EQ(ruvo_thread_flags_set((RuvoThreadId)task, 0x1), 0x1u);
            // The task must be gone before the round ends, because the next one reuses its stack
            // and started goes out of scope.
            while (eTaskGetState(task) != eDeleted)
                taskYIELD();
        }
    });
}

TEST(ThreadFlags, AllCollectsBitsArrivingApart) {
    std::atomic<RuvoThreadId> waiter{nullptr};
    std::atomic<uint32_t> result{0};
    std::function<void()> wait = [&] {
        waiter = ruvo_thread_get_current_id();
        result = ruvo_thread_flags_wait(0x3, RuvoFlagWaitAll, 100);
    };
    RuvoThread* thread = ruvo_thread_alloc_ex("Waiter", 2048, core_test::function_body, &wait);
    ruvo_thread_start(thread);
    ASSERT_TRUE(advance_until([&] { return waiter.load() != nullptr; }));
    // The waiter publishes its id just before it begins to wait, so it is given time to get there.
    settle();
    ruvo_thread_flags_set(waiter, 0x1);
    // Well within the 100-tick timeout, so a result other than 0 can only come from waking too
    // early.
    host_time_advance(3);
    EXPECT_EQ(result.load(), 0u) << "woke with one of two bits";
    struct Isr {
        RuvoThreadId id;
        uint32_t answer;
    } isr{waiter.load(), 0};
    host_run_in_interrupt(
        [](void* context) {
            Isr* i = static_cast<Isr*>(context);
            i->answer = ruvo_thread_flags_set(i->id, 0x2);
        },
        &isr
    );
    // Only the new bit is checked. The waiter may already have taken 0x1 out of the word, so that
    // bit's presence in the answer is left open.
    EXPECT_EQ(isr.answer & 0x2, 0x2u);
    ASSERT_TRUE(advance_until([&] {
        return ruvo_thread_get_state(thread) == RuvoThreadStateStopped;
    }));
    // Bits that arrive apart are added up, the first from a thread and the second from an
    // interrupt: 0x1 and 0x2 give 0x3.
    EXPECT_EQ(result.load(), 0x3u);
    ruvo_thread_free(thread);
}

TEST(ThreadFlags, MisuseAnswersErrorWords) {
    EXPECT_EQ(ruvo_thread_flags_set(nullptr, 1), (uint32_t)RuvoFlagErrorParameter);
    // The id is valid here, so the error comes from bit 31 in the flags.
    EXPECT_EQ(
        ruvo_thread_flags_set(ruvo_thread_get_id(core_test::g_init_thread), 0x80000000),
        (uint32_t)RuvoFlagErrorParameter
    );
    uint32_t from_isr = 0;
    host_run_in_interrupt(
        [](void* context) {
            *static_cast<uint32_t*>(context) = ruvo_thread_flags_wait(1, RuvoFlagWaitAny, 0);
        },
        &from_isr
    );
    EXPECT_EQ(from_isr, (uint32_t)RuvoFlagErrorISR);
    // Pins the numeric value, which is -6 as a signed number. Bit 31 is set in it, and since that
    // bit is refused as a flag, an error can't be mistaken for a flag word.
    EXPECT_EQ(from_isr, 0xFFFFFFFAu);
}

/* ---- thread-local storage ---- */

TEST(ThreadLocalStorage, SlotZeroIsOpen) {
    int value = 0;
    void* seen = nullptr;
    run_in_thread([&] {
        // Null stands for the calling task: the value set through it is read back with the
        // explicit id.
        ruvo_thread_local_storage_pointer_set(nullptr, 0, &value);
        seen = ruvo_thread_local_storage_pointer_get(ruvo_thread_get_current_id(), 0);
    });
    EXPECT_EQ(seen, &value);
}

/* ---- snapshots ---- */

static const RuvoThreadListItem* find_item(RuvoThreadList* list, const char* name) {
    for (size_t i = 0; i < ruvo_thread_list_size(list); i++) {
        RuvoThreadListItem* item = ruvo_thread_list_get_at(list, i);
        if (strcmp(item->name, name) == 0)
            return item;
    }
    // A missing name gives null, so callers check the result before they use the item.
    return nullptr;
}

TEST(ThreadList, EnumerateTracksTasks) {
    RuvoThreadList* list = ruvo_thread_list_alloc();
    std::atomic<bool> release{false};
    std::atomic<bool> running{false};
    std::function<void()> body = [&] {
        running = true;
        // Keeps the task alive until the snapshot has been taken; the delay blocks it so that
        // others can run meanwhile.
        while (!release) {
            ruvo_delay_tick(1);
        }
    };
    RuvoThread* thread = ruvo_thread_alloc_ex("Listed", 2048, core_test::function_body, &body);
    ruvo_thread_set_appid(thread, "lister");
    ruvo_thread_start(thread);
    // Waits for the body itself, so the task surely exists when the list is filled.
    ASSERT_TRUE(advance_until([&] { return running.load(); }));

    bool first = false;
    run_in_thread([&] { first = ruvo_thread_enumerate(list); });
    ASSERT_TRUE(first);
    // Looked up again after each enumeration; the pointer is not kept across a refill of the list.
    const RuvoThreadListItem* item = find_item(list, "Listed");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->thread, ruvo_thread_get_id(thread));
    EXPECT_STREQ(item->app_id, "lister");
    EXPECT_EQ(item->priority, RuvoThreadPriorityNormal);
    EXPECT_EQ(item->stack_size, 2048u);
    EXPECT_LE(item->stack_min_free, 2048u);
    EXPECT_EQ(item->cpu, 0.0f) << "seen for the first time";
    EXPECT_NE(find_item(list, "Init"), nullptr);
    EXPECT_NE(find_item(list, "TimersSrv"), nullptr);

    release = true;
    ASSERT_TRUE(advance_until([&] {
        return ruvo_thread_get_state(thread) == RuvoThreadStateStopped;
    }));
    // Refills the same list, which must drop entries for tasks that have ended and keep the
    // others.
    run_in_thread([&] { ruvo_thread_enumerate(list); });
    EXPECT_EQ(find_item(list, "Listed"), nullptr) << "an ended task leaves the list";
    EXPECT_NE(find_item(list, "Init"), nullptr);
    EXPECT_GE(ruvo_thread_list_get_isr_time(list), 0.0f);

    ruvo_thread_free(thread);
    ruvo_thread_list_free(list);
}

TEST(ThreadList, StateNames) {
    // The index is the kernel's task state value, 0 for running up to 5 for invalid; 6 lies
    // outside that range and gives "?".
    const char* names[] = {"Running", "Ready", "Blocked", "Suspended", "Deleted", "Invalid", "?"};
    for (int state = 0; state < 7; state++) {
        EXPECT_STREQ(ruvo_thread_state_name(state), names[state]);
    }
}

/* ---- misuse ---- */

int32_t forever_body(void*) {
    // Does not return, so a service thread built on it breaks no other rule than the one being
    // tested.
    for (;;) {
        ruvo_delay_tick(1000);
    }
}

/* Starts a thread whose body runs the statement; the crash ends the process. */
#define EXPECT_CRASH_IN_THREAD(statement, message)         \
    EXPECT_EXIT(                                           \
        run_in_thread([&] { statement; }),                 \
        ::testing::ExitedWithCode(RUVO_CRASH_EXIT_STATUS), \
        message                                            \
    )

TEST(ThreadMisuseDeathTest, Crashes) {
    const char* check = "ruvo_check failed";
    // Each statement runs in a child process, so the crash and the objects it leaves behind don't
    // affect the checks that follow.
    EXPECT_EXIT(
        {
            RuvoThread* t = ruvo_thread_alloc();
            ruvo_thread_set_stack_size(t, 0);
        },
        ::testing::ExitedWithCode(RUVO_CRASH_EXIT_STATUS),
        check
    );
    EXPECT_EXIT(
        ruvo_thread_set_stack_size(ruvo_thread_alloc(), 262144),
        ::testing::ExitedWithCode(RUVO_CRASH_EXIT_STATUS),
        check
    );
    // 1026 is refused for its value and not for being too large, as 2048 and 4096 are accepted
    // elsewhere.
    EXPECT_EXIT(
        ruvo_thread_set_stack_size(ruvo_thread_alloc(), 1026),
        ::testing::ExitedWithCode(RUVO_CRASH_EXIT_STATUS),
        check
    );
    EXPECT_EXIT(
        ruvo_thread_set_priority(ruvo_thread_alloc(), 32),
        ::testing::ExitedWithCode(RUVO_CRASH_EXIT_STATUS),
        check
    );
    EXPECT_EXIT(
        ruvo_thread_start(ruvo_thread_alloc()),
        ::testing::ExitedWithCode(RUVO_CRASH_EXIT_STATUS),
        check
    );
    EXPECT_EXIT(
        ruvo_thread_free(ruvo_thread_alloc_service("Svc", 1024, forever_body, nullptr)),
        ::testing::ExitedWithCode(RUVO_CRASH_EXIT_STATUS),
        check
    );
    // Being a service thread is enough to make join crash, even though this one has not been
    // started.
    EXPECT_EXIT(
        ruvo_thread_join(ruvo_thread_alloc_service("Svc", 1024, forever_body, nullptr)),
        ::testing::ExitedWithCode(RUVO_CRASH_EXIT_STATUS),
        check
    );
    EXPECT_EXIT(
        ruvo_thread_stdout_write("x", 1), ::testing::ExitedWithCode(RUVO_CRASH_EXIT_STATUS), check
    ) << "the test's host thread is no RuvoThread";
    // A thread that joined itself would wait for its own end, so this crashes instead of hanging.
    EXPECT_CRASH_IN_THREAD(ruvo_thread_join(ruvo_thread_get_current()), check);
    // Slot 0 is open to callers, as tested above; slot 1 is not.
    EXPECT_CRASH_IN_THREAD(ruvo_thread_local_storage_pointer_get(nullptr, 1), check);
    EXPECT_CRASH_IN_THREAD(ruvo_thread_set_current_priority(32), check);
    // The name can't be changed once the thread is running.
    EXPECT_CRASH_IN_THREAD(ruvo_thread_set_name(ruvo_thread_get_current(), "x"), check);
    // A new list is empty, so index 0 is already out of range.
    EXPECT_EXIT(
        {
            RuvoThreadList* list = ruvo_thread_list_alloc();
            ruvo_thread_list_get_at(list, 0);
        },
        ::testing::ExitedWithCode(RUVO_CRASH_EXIT_STATUS),
        check
    );
}

TEST(ThreadMisuseDeathTest, SecondStartCrashes) {
    EXPECT_EXIT(
        {
            RuvoThread* t = ruvo_thread_alloc_ex("Twice", 1024, forever_body, nullptr);
            ruvo_thread_start(t);
            ruvo_thread_start(t);
        },
        ::testing::ExitedWithCode(RUVO_CRASH_EXIT_STATUS),
        "ruvo_check failed"
    );
}

TEST(ThreadMisuseDeathTest, ServiceThreadMustNotReturn) {
    EXPECT_EXIT(
        {
            RuvoThread* t = ruvo_thread_alloc_service("Svc", 1024, return_value_body, nullptr);
            ruvo_thread_start(t);
            advance_until([] { return false; }, 50);
        },
        ::testing::ExitedWithCode(RUVO_CRASH_EXIT_STATUS),
        "Service threads MUST NOT return"
    );
}

} // namespace

CORE_TEST_MAIN()
