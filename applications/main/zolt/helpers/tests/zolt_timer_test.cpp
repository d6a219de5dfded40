/*
 * Runs the timer engine against a simulated tick and compares the events it sends, stamped with
 * that tick, with a trace computed from the counting rules. The Engine wrapper sends each request
 * from a short-lived RuvoThread, moves time in advance(), and records events on the engine's own
 * thread under a mutex. One table of scenarios checks the trace and the log lines together, and a
 * second one checks the AddTime arithmetic. Further tests cover logging without a callback, the
 * default config, heap use and two crash paths. Log level and handlers are process-wide, so a test
 * that changes them has to restore them or run in a child process.
 */
#include "zolt_timer.h"

#include <core_test_kernel.h>

#include "log_lines.h"

#include <crash.h>
#include <kernel.h>
#include <log.h>
#include <memmgr.h>

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using Strings = std::vector<std::string>;

/* Runs `body` on a RuvoThread and waits in real time (bounded) for it, without moving the tick:
 * requests are answered without any tick passing. */
void on_thread(std::function<void()> body, bool move_tick = false) {
    // The thread receives a pointer to the local body, so it has to finish before this function
    // returns. The fatal ASSERT needs a void function, which is why callers carry results out
    // through captured references.
    RuvoThread* thread = ruvo_thread_alloc_ex("TestClient", 4096, core_test::function_body, &body);
    ruvo_thread_start(thread);
    // At most 5000 polls: without move_tick each sleeps 200 microseconds, so at least one real
    // second passes before the assertion fails; with it each poll advances the tick by 1, at most
    // 5000 ticks in all.
    for (int i = 0; i < 5000 && ruvo_thread_get_state(thread) != RuvoThreadStateStopped; i++) {
        core_test::settle();
        if (move_tick)
            host_time_advance(1);
        else
            usleep(200);
    }
    ASSERT_EQ(ruvo_thread_get_state(thread), RuvoThreadStateStopped);
    ruvo_thread_free(thread);
    core_test::settle();
}

// This is the format that Expected builds, so both have to change together: a Tick with 2 s
// elapsed and 58 s left reads "Tick 2 58". Only the field that belongs to the event type is read,
// since the notifier leaves the others zeroed.
std::string describe(const ZoltTimerEvent* event) {
    switch (event->type) {
    case ZoltTimerEventTypeTick:
        return "Tick " + std::to_string(event->time.elapsed_s) + " " +
               std::to_string(event->time.remain_s);
    case ZoltTimerEventTypeModeChanged:
        return std::string("Mode ") + zolt_timer_mode_names[event->mode];
    case ZoltTimerEventTypeStateChanged:
        return std::string("State ") + zolt_timer_state_names[event->state];
    case ZoltTimerEventTypeIntervalEnded:
        return event->is_force_ended ? "Ended forced" : "Ended natural";
    }
    return "?";
}

/* One engine with a recorder callback; ticks in the trace count from its creation. */
class Engine {
  public:
    explicit Engine(const ZoltTimerConfig& config, bool with_callback = true) {
        on_thread([&] {
            timer_ = zolt_timer_alloc();
            zolt_timer_set_config(timer_, &config);
            if (with_callback)
                zolt_timer_set_callback(timer_, record, this);
        });
        base_ = ruvo_get_tick();
    }
    // Freeing the timer ends the engine thread before mutex_ and trace_ are destroyed, so record()
    // cannot run on a dead object.
    ~Engine() {
        /* Joining the engine thread polls on the tick. */
        on_thread([&] { zolt_timer_free(timer_); }, true);
    }
    // Blocks until the call has returned, and the call itself waits for the engine's answer, so
    // the effect of a request is complete when the next line of a script runs.
    void request(std::function<void(ZoltTimer*)> call) {
        on_thread([&] { call(timer_); });
    }
    void start() {
        request(zolt_timer_start);
    }
    void stop() {
        request(zolt_timer_stop);
    }
    void toggle() {
        request(zolt_timer_toggle);
    }
    void skip() {
        request(zolt_timer_skip);
    }
    void add_time(int32_t minutes) {
        request([minutes](ZoltTimer* timer) { zolt_timer_add_time(timer, minutes); });
    }
    void set_config(const ZoltTimerConfig& config) {
        request([&config](ZoltTimer* timer) { zolt_timer_set_config(timer, &config); });
    }
    ZoltTimerState state() {
        ZoltTimerState state = ZoltTimerStateIdle;
        request([&state](ZoltTimer* timer) { state = zolt_timer_get_state(timer); });
        return state;
    }
    ZoltTimerCycles cycles() {
        ZoltTimerCycles cycles = {};
        request([&cycles](ZoltTimer* timer) { zolt_timer_get_cycles(timer, &cycles); });
        return cycles;
    }
    void advance(uint32_t ms) {
        host_time_advance(ms);
        core_test::settle();
    }
    uint32_t now() const {
        return ruvo_get_tick() - base_;
    }
    Strings trace() {
        std::lock_guard<std::mutex> guard(mutex_);
        return trace_;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(mutex_);
        trace_.clear();
    }
    ZoltTimer* get() const {
        return timer_;
    }

  private:
    static void record(const ZoltTimerEvent* event, void* context) {
        Engine* self = static_cast<Engine*>(context);
        std::lock_guard<std::mutex> guard(self->mutex_);
        self->trace_.push_back(std::to_string(ruvo_get_tick() - self->base_) + " " + describe(event));
    }

    ZoltTimer* timer_ = nullptr;
    uint32_t base_ = 0;
    std::mutex mutex_;
    Strings trace_;
};

/* Whole traces, reported from the first difference on. */
void expect_trace(const Strings& actual, const Strings& expected) {
    // Finds the first index where the traces part. If one is a prefix of the other, i stops at the
    // shorter length and the message shows "(end)" for the side that ran out.
    size_t i = 0;
    while (i < actual.size() && i < expected.size() && actual[i] == expected[i])
        i++;
    if (i == actual.size() && i == expected.size())
        return;
    auto at = [](const Strings& lines, size_t index) {
        return index < lines.size() ? lines[index] : std::string("(end)");
    };
    ADD_FAILURE() << "traces differ at entry " << i << " of " << actual.size() << "/"
                  << expected.size() << ": got \"" << at(actual, i) << "\", then \""
                  << at(actual, i + 1) << "\"; expected \"" << at(expected, i) << "\", then \""
                  << at(expected, i + 1) << "\"";
}

/* The expected trace, built from the counting rules. */
class Expected {
  public:
    Expected& at(uint32_t tick, const std::string& what) {
        lines_.push_back(std::to_string(tick) + " " + what);
        return *this;
    }
    /* Mode, state and first Tick of an interval that starts counting at `tick`. */
    Expected& begin(uint32_t tick, const char* mode, const char* state, uint32_t length) {
        // A null mode leaves out the Mode event: only Start and the change from Infinite to Simple
        // announce a mode, not an interval entered by autostart or skip.
        if (mode)
            at(tick, std::string("Mode ") + mode);
        at(tick, std::string("State ") + state);
        return at(tick, "Tick 0 " + std::to_string(length));
    }
    /* One Tick a second from `tick` until the Tick with nothing left; answers that Tick's tick. */
    uint32_t count(uint32_t tick, uint32_t length, bool demo = false) {
        // The limit never falls short of a length, so the count ends at remain 0; count(0, 60)
        // adds Ticks at 1000 to 60000 and answers 60000. The interval's end is due one second
        // later, hence the + 1000 at the callers.
        return count_some(tick, length, UINT32_MAX, demo);
    }
    /* The first `ticks` of those. */
    uint32_t count_some(uint32_t tick, uint32_t length, uint32_t ticks, bool demo = false) {
        uint32_t remain = length;
        uint32_t elapsed = 0;
        for (uint32_t i = 0; i < ticks && remain > 0; i++) {
            const uint32_t step = demo ? demo_step(remain) : 1;
            remain -= step;
            elapsed += step;
            tick += 1000;
            at(tick, "Tick " + std::to_string(elapsed) + " " + std::to_string(remain));
        }
        return tick;
    }
    static uint32_t demo_step(uint32_t remain) {
        for (uint32_t step : {60U, 30U, 15U, 5U})
            if (remain > step)
                return step;
        return 1;
    }
    const Strings& get() const {
        return lines_;
    }

  private:
    Strings lines_;
};

ZoltTimerConfig interval_config(uint32_t work, uint32_t rest, uint32_t cycles, bool autostart) {
    ZoltTimerConfig config = zolt_timer_config_default;
    config.mode = ZoltTimerModeInterval;
    config.work_time_mn = work;
    config.rest_time_mn = rest;
    config.cycle_count = cycles;
    config.enable_autostart = autostart;
    return config;
}

ZoltTimerConfig single_config(ZoltTimerMode mode, uint32_t minutes, bool demo = false) {
    ZoltTimerConfig config = zolt_timer_config_default;
    config.mode = mode;
    config.time_mn = minutes;
    config.enable_demo_mode = demo;
    return config;
}

// One row of the table: script acts on a fresh engine, expected is called after it to build the
// trace, and info_lines holds the complete ZoltTimer log of the run. Debug records such as "Mode
// changed" are not listed, so the log level has to be Info.
struct Scenario {
    const char* name;
    ZoltTimerConfig config;
    /* Drives the engine and checks what only requests can see. */
    std::function<void(Engine&)> script;
    std::function<Strings()> expected;
    Strings info_lines;
};

// Built during static initialisation from zolt_timer_config_default, which lives in another source
// file; this holds because that object is made of constants and so is ready before any dynamic
// initialisation. The table has to stand above the INSTANTIATE that reads it.
const Scenario scenarios[] = {
    {
        "IntervalTwoCyclesWaitsForTheOwner",
        interval_config(1, 1, 2, false),
        [](Engine& engine) {
            engine.start();
            // A 60 s interval takes 61 timer periods: the 60th brings the Tick with 0 left and the
            // 61st ends it.
            engine.advance(61000);
            EXPECT_EQ(engine.state(), ZoltTimerStateRest);
            EXPECT_EQ(engine.cycles().done_count, 1u);
            engine.advance(5000);
            engine.start();
            engine.advance(61000);
            EXPECT_EQ(engine.state(), ZoltTimerStateWork);
            engine.start();
            engine.advance(61000);
            EXPECT_EQ(engine.state(), ZoltTimerStateIdle);
            const ZoltTimerCycles cycles = engine.cycles();
            EXPECT_EQ(cycles.done_count, 2u);
            EXPECT_EQ(cycles.total_count, 2u);
            engine.advance(3000);
        },
        [] {
            Expected e;
            e.begin(0, "Interval", "Work", 60);
            e.at(e.count(0, 60) + 1000, "Ended natural");
            // 5 s passed before the second Start, so the rest counts from 61000 + 5000. The
            // repeated Mode event shows that each Start announces the mode.
            e.begin(66000, "Interval", "Rest", 60);
            e.at(e.count(66000, 60) + 1000, "Ended natural");
            e.begin(127000, "Interval", "Work", 60);
            e.at(e.count(127000, 60) + 1000, "Ended natural");
            return e.get();
        },
        {"Starting", "Current state: Idle", "Started", "Current state: Work", "Starting",
         "Resumed", "Current state: Rest", "Starting", "Resumed", "Current state: Work"},
    },
    {
        "IntervalTwoCyclesWithAutostart",
        interval_config(1, 1, 2, true),
        [](Engine& engine) {
            engine.start();
            engine.advance(183000 + 3000);
            EXPECT_EQ(engine.state(), ZoltTimerStateIdle);
            EXPECT_EQ(engine.cycles().done_count, 2u);
        },
        [] {
            Expected e;
            e.begin(0, "Interval", "Work", 60);
            const uint32_t rest = e.count(0, 60) + 1000;
            // An autostarted interval begins in the same period that closes the former one, so its
            // State and first Tick carry that tick and no Ended event comes between them.
            e.begin(rest, nullptr, "Rest", 60);
            const uint32_t work = e.count(rest, 60) + 1000;
            e.begin(work, nullptr, "Work", 60);
            e.at(e.count(work, 60) + 1000, "Ended natural");
            return e.get();
        },
        {"Starting", "Current state: Idle", "Started", "Current state: Work",
         "Current state: Rest", "Current state: Work"},
    },
    {
        "SkipMidWorkThenOnTheLastWork",
        interval_config(1, 1, 2, false),
        [](Engine& engine) {
            engine.start();
            engine.advance(10500);
            // Skipped halfway through a second with 50 s left; the work still counts as a done
            // cycle.
            engine.skip();
            engine.advance(61000);
            EXPECT_EQ(engine.state(), ZoltTimerStateWork);
            engine.start();
            engine.advance(2000);
            engine.skip();
            EXPECT_EQ(engine.state(), ZoltTimerStateIdle);
            EXPECT_EQ(engine.cycles().done_count, 2u);
            engine.advance(2000);
        },
        [] {
            Expected e;
            e.begin(0, "Interval", "Work", 60);
            e.count_some(0, 60, 10);
            /* At once, the rest's full length, counting from the skip. */
            e.begin(10500, nullptr, "Rest", 60);
            e.at(e.count(10500, 60) + 1000, "Ended natural");
            e.begin(71500, "Interval", "Work", 60);
            e.count_some(71500, 60, 2);
            // The Tick at 73500 is delivered by advance() before the skip is requested, so it
            // precedes the Ended event of the same tick.
            e.at(73500, "Ended forced");
            return e.get();
        },
        {"Starting", "Current state: Idle", "Started", "Current state: Work",
         "Current state: Rest", "Starting", "Resumed", "Current state: Work"},
    },
    {
        "SimpleTwentyMinutes",
        single_config(ZoltTimerModeSimple, 20),
        [](Engine& engine) {
            engine.start();
            engine.advance(1201000 + 2000);
            EXPECT_EQ(engine.state(), ZoltTimerStateIdle);
            EXPECT_EQ(engine.cycles().done_count, 0u);
        },
        [] {
            Expected e;
            e.begin(0, "Simple", "Work", 1200);
            e.at(e.count(0, 1200) + 1000, "Ended natural");
            return e.get();
        },
        {"Starting", "Current state: Idle", "Started", "Current state: Work"},
    },
    {
        "InfiniteCountsNothingUntilTimeIsAdded",
        single_config(ZoltTimerModeInfinite, 20),
        [](Engine& engine) {
            engine.start();
            engine.advance(5000);
            // Negative minutes leave an Infinite timer as it is, and no Tick came in the 5 s
            // before, since that mode runs no 1-second timer.
            engine.add_time(-5);
            engine.advance(2000);
            engine.add_time(5);
            engine.advance(3000);
        },
        [] {
            Expected e;
            e.begin(0, "Off", "Work", 1200);
            e.begin(7000, "Simple", "Work", 300);
            e.count_some(7000, 300, 3);
            return e.get();
        },
        {"Starting", "Current state: Idle", "Started"},
    },
    {
        "StopThenStartBeginsAFreshSequence",
        interval_config(1, 1, 2, false),
        [](Engine& engine) {
            engine.start();
            engine.advance(3000);
            // Stop sends no event, so in the trace the old sequence just breaks off after its
            // third Tick.
            engine.stop();
            EXPECT_EQ(engine.state(), ZoltTimerStateIdle);
            engine.advance(2000);
            engine.start();
            engine.advance(1000);
            EXPECT_EQ(engine.cycles().done_count, 0u);
        },
        [] {
            Expected e;
            e.begin(0, "Interval", "Work", 60);
            e.count_some(0, 60, 3);
            e.begin(5000, "Interval", "Work", 60);
            e.count_some(5000, 60, 1);
            return e.get();
        },
        {"Starting", "Current state: Idle", "Started", "Stopped", "Starting",
         "Current state: Idle", "Started"},
    },
    {
        /* The new mode and lengths wait for the next Start; that Start finds a rest waiting in a
         * mode without rests and begins a fresh sequence. */
        "SetConfigWhileRunningThenStartWithARestWaiting",
        interval_config(1, 1, 2, false),
        [](Engine& engine) {
            engine.start();
            engine.advance(2000);
            ZoltTimerConfig changed = single_config(ZoltTimerModeSimple, 10);
            changed.rest_time_mn = 2;
            engine.set_config(changed);
            engine.advance(59000);
            // The running sequence is still in Interval mode, and 1 done cycle is below the 3 of
            // the new config, so a rest follows although the new config is Simple.
            EXPECT_EQ(engine.state(), ZoltTimerStateRest);
            engine.start();
            engine.advance(1000);
            EXPECT_EQ(engine.state(), ZoltTimerStateWork);
            EXPECT_EQ(engine.cycles().done_count, 0u);
        },
        [] {
            Expected e;
            e.begin(0, "Interval", "Work", 60);
            e.at(e.count(0, 60) + 1000, "Ended natural");
            e.begin(61000, "Simple", "Work", 600);
            e.count_some(61000, 600, 1);
            return e.get();
        },
        {"Starting", "Current state: Idle", "Started", "Current state: Work", "Starting",
         "Current state: Idle", "Started"},
    },
    {
        /* Paused for 10 s: no event, no count, and the second begun before the pause is lost. */
        "PauseAndResume",
        single_config(ZoltTimerModeSimple, 1),
        [](Engine& engine) {
            engine.start();
            engine.advance(2500);
            engine.toggle();
            engine.advance(10000);
            // Resuming at 12500 starts a whole new second, so the next Tick falls at 13500 and not
            // at 13000.
            engine.toggle();
            engine.advance(2000);
        },
        [] {
            Expected e;
            e.begin(0, "Simple", "Work", 60);
            e.count_some(0, 60, 2);
            e.at(13500, "Tick 3 57").at(14500, "Tick 4 56");
            return e.get();
        },
        {"Starting", "Current state: Idle", "Started", "Paused", "Resumed"},
    },
    {
        "DemoModeFromFiveMinutes",
        single_config(ZoltTimerModeSimple, 5, true),
        [](Engine& engine) {
            engine.start();
            engine.advance(16000);
        },
        [] {
            Expected e;
            e.begin(0, "Simple", "Work", 300);
            uint32_t tick = 0;
            // A list written out by hand checks the step rule independently: 300 falls by 60 down
            // to 60, by 30 to 30, by 15 to 15, by 5 to 5, then by 1.
            for (uint32_t remain : {240, 180, 120, 60, 30, 15, 10, 5, 4, 3, 2, 1, 0}) {
                tick += 1000;
                e.at(tick, "Tick " + std::to_string(300 - remain) + " " + std::to_string(remain));
            }
            e.at(tick + 1000, "Ended natural");
            return e.get();
        },
        {"Starting", "Current state: Idle", "Started", "Current state: Work"},
    },
    {
        "ToggleInIdleDoesNothing",
        single_config(ZoltTimerModeSimple, 1),
        [](Engine& engine) {
            engine.toggle();
            engine.advance(3000);
            EXPECT_EQ(engine.state(), ZoltTimerStateIdle);
            engine.start();
            engine.advance(1000);
            engine.stop();
            engine.toggle();
            engine.advance(3000);
            EXPECT_EQ(engine.state(), ZoltTimerStateIdle);
        },
        [] {
            Expected e;
            e.begin(3000, "Simple", "Work", 60);
            e.count_some(3000, 60, 1);
            return e.get();
        },
        {"Starting", "Current state: Idle", "Started", "Stopped"},
    },
};

class ZoltTimerScenario : public testing::TestWithParam<Scenario> {};

TEST_P(ZoltTimerScenario, TraceWithTicks) {
    const Scenario& scenario = GetParam();
    // The log collector is created first and read after the inner block, so it covers the engine's
    // whole life, its destruction included.
    LogLines log("ZoltTimer");
    {
        Engine engine(scenario.config);
        scenario.script(engine);
        expect_trace(engine.trace(), scenario.expected());
    }
    EXPECT_EQ(log.get(), scenario.info_lines);
}

// The scenario names become parts of test names, so they have to be unique and limited to ASCII
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Engine,
    ZoltTimerScenario,
    testing::ValuesIn(scenarios),
    [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); }
);

/* AddTime on a running Simple interval with `remain` seconds left. */
struct AddTimeCase {
    uint32_t remain;
    int32_t minutes;
    // 0 can serve as the mark because an override never leaves less than 300 s.
    uint32_t expected; /* 0: nothing happens */
};

class ZoltTimerAddTime : public testing::TestWithParam<AddTimeCase> {};

TEST_P(ZoltTimerAddTime, RoundsToTheStepAndClamps) {
    const AddTimeCase c = GetParam();
    // Rounds up to whole minutes and lets the surplus run off first: for 1199 the interval is 20
    // minutes and elapsed is 1, so the request comes at 1500, half a second after the Tick that
    // left 1199.
    const uint32_t minutes = (c.remain + 59) / 60;
    const uint32_t elapsed = minutes * 60 - c.remain;
    Engine engine(single_config(ZoltTimerModeSimple, minutes));
    engine.start();
    engine.advance(elapsed * 1000 + 500);
    engine.clear();
    engine.add_time(c.minutes);
    engine.advance(1000);
    const uint32_t at = elapsed * 1000 + 500;
    Strings expected;
    if (c.expected != 0) {
        expected.push_back(
            std::to_string(at) + " Tick " + std::to_string(elapsed) + " " +
            std::to_string(c.expected)
        );
        /* The 1-second timer restarts with the change. */
        expected.push_back(
            std::to_string(at + 1000) + " Tick " + std::to_string(elapsed + 1) + " " +
            std::to_string(c.expected - 1)
        );
    } else {
        // A refused request does not restart the second, so the pending Tick still arrives on the
        // whole second: for 299 at 2000, with 298 left.
        expected.push_back(
            std::to_string(elapsed * 1000 + 1000) + " Tick " + std::to_string(elapsed + 1) + " " +
            std::to_string(c.remain - 1)
        );
    }
    expect_trace(engine.trace(), expected);
}

// With 5-minute steps of 300 s, 1199 goes up to 1200 and down to 900, the nearest multiples. 300
// minus 5 minutes would be 0 and is held at 300, yet still reported, while 299 is refused. The
// INT32 limits check that minutes times 60 does not overflow, and land on the clamps 86400 and
// 300.
INSTANTIATE_TEST_SUITE_P(
    Engine,
    ZoltTimerAddTime,
    testing::Values(
        AddTimeCase{1200, 5, 1500},
        AddTimeCase{1199, 5, 1200},
        AddTimeCase{86300, 5, 86400},
        AddTimeCase{1200, -5, 900},
        AddTimeCase{1199, -5, 900},
        AddTimeCase{420, -5, 300},
        AddTimeCase{300, -5, 300},
        AddTimeCase{299, -5, 0},
        AddTimeCase{1200, 0, 0},
        AddTimeCase{1200, INT32_MAX, 86400},
        AddTimeCase{1200, INT32_MIN, 300},
        AddTimeCase{1200, INT32_MIN + 1, 300}
    )
);

TEST(ZoltTimer, AddTimeWhilePausedOrWaitingDoesNothing) {
    Engine engine(interval_config(1, 1, 2, false));
    engine.start();
    engine.advance(1000);
    engine.toggle();
    engine.clear();
    engine.add_time(5);
    engine.advance(61000);
    EXPECT_EQ(engine.trace(), Strings{});
    engine.toggle();
    // One of the 60 s was counted before the pause, so 59 Ticks and the closing period are left:
    // 60000.
    engine.advance(61000 - 1000);
    EXPECT_EQ(engine.state(), ZoltTimerStateRest);
    engine.clear();
    engine.add_time(5);
    engine.add_time(-5);
    engine.advance(2000);
    EXPECT_EQ(engine.trace(), Strings{});
}

TEST(ZoltTimer, LogsWithoutCallback) {
    LogLines log("ZoltTimer");
    ruvo_log_set_level(RuvoLogLevelDebug);
    {
        Engine engine(single_config(ZoltTimerModeSimple, 1), false);
        engine.start();
        engine.advance(61000);
    }
    // Back to Info, since the scenarios list no Debug lines.
    ruvo_log_set_level(RuvoLogLevelInfo);
    // The end line names the state entered, Idle, because the state changes before the
    // notification.
    EXPECT_EQ(
        log.get(),
        (Strings{"Starting", "Mode changed: Simple", "Current state: Idle", "State changed: Work",
                 "Started", "Current state: Work", "Interval ended: Idle"})
    );
}

TEST(ZoltTimer, ClearedCallbackHearsNothingMore) {
    Engine engine(single_config(ZoltTimerModeSimple, 1));
    engine.start();
    engine.advance(2000);
    // The request is answered only after the engine has dropped the callback, so the copy taken
    // next is final although the count goes on.
    engine.request([](ZoltTimer* timer) { zolt_timer_set_callback(timer, nullptr, nullptr); });
    const Strings before = engine.trace();
    engine.advance(5000);
    EXPECT_EQ(engine.trace(), before);
}

TEST(ZoltTimer, ConfigRoundTripAndModeNames) {
    Engine engine(zolt_timer_config_default);
    ZoltTimerConfig config = {};
    engine.request([&config](ZoltTimer* timer) { zolt_timer_get_config(timer, &config); });
    EXPECT_EQ(config.mode, ZoltTimerModeInterval);
    EXPECT_EQ(config.time_mn, 20u);
    EXPECT_EQ(config.work_time_mn, 20u);
    EXPECT_EQ(config.rest_time_mn, 5u);
    EXPECT_EQ(config.cycle_count, 3u);
    EXPECT_TRUE(config.enable_intervals);
    EXPECT_FALSE(config.enable_autostart);
    EXPECT_FALSE(config.enable_demo_mode);
    const char* const* names = zolt_timer_get_mode_names();
    EXPECT_STREQ(names[0], "Off");
    EXPECT_STREQ(names[1], "Simple");
    EXPECT_STREQ(names[2], "Interval");
    EXPECT_EQ(engine.cycles().total_count, 3u);
}

TEST(ZoltTimer, RunningLeavesTheHeapUnchanged) {
    Engine engine(single_config(ZoltTimerModeSimple, 10));
    engine.start();
    engine.advance(1000);
    // Sampled after the first second, so that what Start needs is already taken; the next 300 s
    // bring 300 Ticks and no change of state.
    const size_t free_before = memmgr_get_free_heap();
    engine.advance(300000);
    EXPECT_EQ(memmgr_get_free_heap(), free_before);
}

// EXPECT_EXIT matches its pattern against stderr, so the death tests route the log there.
void log_to_stderr(const uint8_t* data, size_t size, void*) {
    ssize_t ignored = write(STDERR_FILENO, data, size);
    (void)ignored;
}

// The state request would block the very thread that has to answer it, which the engine detects by
// comparing thread ids.
void request_from_callback(const ZoltTimerEvent*, void* context) {
    zolt_timer_get_state(static_cast<ZoltTimer*>(context));
}

TEST(ZoltTimerDeathTest, RequestFromTheEngineThreadStopsWithAMessage) {
    EXPECT_EXIT(
        {
            ruvo_log_add_handler({log_to_stderr, nullptr});
            Engine engine(single_config(ZoltTimerModeSimple, 1), false);
            engine.request([](ZoltTimer* timer) {
                // The first event of the following Start already runs this callback, so the crash
                // comes before Start is answered. EXPECT_EXIT runs the block in a child process,
                // which keeps the handler and the crash away from the other tests.
                zolt_timer_set_callback(timer, request_from_callback, timer);
            });
            engine.start();
            for (int i = 0; i < 100; i++)
                engine.advance(10);
        },
        testing::ExitedWithCode(RUVO_CRASH_EXIT_STATUS),
        "\\[CRASH\\]\\[ZoltTimer\\] ZoltTimer request made on the engine thread"
    );
}

// The assertion fires in the calling function, before a message is sent.
TEST(ZoltTimerDeathTest, NullResultPointersAreAssertions) {
    EXPECT_EXIT(
        {
            ruvo_log_add_handler({log_to_stderr, nullptr});
            Engine engine(zolt_timer_config_default, false);
            engine.request([](ZoltTimer* timer) { zolt_timer_get_cycles(timer, nullptr); });
        },
        testing::ExitedWithCode(RUVO_CRASH_EXIT_STATUS),
        "ruvo_assert failed"
    );
}

} // namespace

CORE_TEST_MAIN()
