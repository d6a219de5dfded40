/*
 * Checks which timers fire, at which tick, in which order and on which task, then compares a long
 * simulated run in two time modes. Timer callbacks write name and tick to a shared log under a
 * mutex, because they run on the timer task while the test thread reads. Timer calls are commands
 * queued to that task, so tests settle the host after deleting timers and before the static
 * buffers go out of scope.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "freertos_host.h"
#include "queue.h"
#include "task_runner.h"
#include "timers.h"

namespace {
std::mutex g_log_mx;
std::vector<std::string> g_log;

void log_fire(TimerHandle_t timer) {
    std::lock_guard<std::mutex> lk(g_log_mx);
    g_log.push_back(
        std::string(pcTimerGetName(timer)) + "@" + std::to_string(xTaskGetTickCount()) + " on " +
        pcTaskGetName(nullptr)
    );
}

// Hands over the log and leaves it empty in one locked step, so tests also call it first to drop
// entries from earlier ones.
std::vector<std::string> take_log() {
    std::lock_guard<std::mutex> lk(g_log_mx);
    return std::exchange(g_log, {});
}

struct Timer {
    StaticTimer_t buffer{};
    TimerHandle_t handle;
    Timer(const char* name, TickType_t period, bool periodic)
        : handle(xTimerCreateStatic(
              name, period, periodic ? pdTRUE : pdFALSE, nullptr, log_fire, &buffer
          )) {}
};
} // namespace

TEST(Timers, OneShotAndPeriodicFireOnTheTimerTask) {
    take_log();
    Timer once("once", 5, false), tick("tick", 3, true);
    TickType_t t0 = xTaskGetTickCount();
    xTimerStart(once.handle, 0);
    xTimerStart(tick.handle, 0);
    // Ten ticks cover the periodic timer at 3, 6 and 9 and the one-shot at 5. The timer is stopped
    // before its next expiry at 12.
    host_time_advance(10);
    xTimerStop(tick.handle, 0);
    // Ten more ticks would show further entries if the stop had not worked or the one-shot had
    // restarted.
    host_time_advance(10);
    auto at = [&](const char* n, TickType_t dt) {
        return std::string(n) + "@" + std::to_string(t0 + dt) + " on TimersSrv";
    };
    EXPECT_EQ(
        take_log(),
        (std::vector<std::string>{at("tick", 3), at("once", 5), at("tick", 6), at("tick", 9)})
    );
    EXPECT_EQ(xTimerIsTimerActive(once.handle), pdFALSE);
    xTimerDelete(once.handle, 0);
    xTimerDelete(tick.handle, 0);
    // The timer task must have handled both deletes before the buffers inside these objects are
    // destroyed.
    host_time_settle(1000);
}

TEST(Timers, EqualExpiriesFireInStartOrder) {
    take_log();
    Timer c("c", 4, false), a("a", 4, false), b("b", 4, false);
    TickType_t t0 = xTaskGetTickCount();
    // Started in an order that differs from the alphabetical one, so neither sorting by name nor
    // reversing the starts would pass.
    xTimerStart(c.handle, 0);
    xTimerStart(a.handle, 0);
    xTimerStart(b.handle, 0);
    host_time_advance(4);
    std::string when = "@" + std::to_string(t0 + 4) + " on TimersSrv";
    EXPECT_EQ(take_log(), (std::vector<std::string>{"c" + when, "a" + when, "b" + when}));
    for (auto* t : {&a, &b, &c})
        xTimerDelete(t->handle, 0);
    host_time_settle(1000);
}

TEST(Timers, ChangePeriodRestartsFromNow) {
    take_log();
    Timer t("t", 100, false);
    xTimerStart(t.handle, 0);
    host_time_advance(10);
    TickType_t t1 = xTaskGetTickCount();
    // The new period counts from this call: the timer fires at t1 + 7, not 7 ticks after its
    // original start.
    xTimerChangePeriod(t.handle, 7, 0);
    host_time_advance(7);
    EXPECT_EQ(
        take_log(), (std::vector<std::string>{"t@" + std::to_string(t1 + 7) + " on TimersSrv"})
    );
    EXPECT_EQ(xTimerGetPeriod(t.handle), 7u);
    xTimerDelete(t.handle, 0);
    host_time_settle(1000);
}

TEST(Timers, PendedCallRunsAfterEverythingQueuedBefore) {
    take_log();
    Timer t("t", 1000, false);
    std::vector<std::string> order;
    xTimerStart(t.handle, 0);
    xTimerDelete(t.handle, 0);
    // The start, the delete and this call are handled in queue order. The callback gets the
    // address of order, which stays valid because the test settles before it returns.
    xTimerPendFunctionCall(
        [](void* p, uint32_t v) {
            auto* o = static_cast<std::vector<std::string>*>(p);
            o->push_back(
                std::string("pended ") + std::to_string(v) + " on " + pcTaskGetName(nullptr)
            );
        },
        &order,
        7,
        portMAX_DELAY
    );
    host_time_settle(1000);
    EXPECT_EQ(order, (std::vector<std::string>{"pended 7 on TimersSrv"}));
    host_time_advance(1000);
    EXPECT_TRUE(take_log().empty()); /* deleted before it could fire */
}

namespace {
/* Timers of several periods, a task that delays, one that waits on a queue with a timeout and
 * one woken by another task: what fires, when and on which task. */
struct Scenario {
    std::vector<std::string> events;
    std::mutex mx;
    void note(const char* what) {
        std::lock_guard<std::mutex> lk(mx);
        events.push_back(std::string(what) + "@" + std::to_string(xTaskGetTickCount()));
    }
};

// Lets the timer callback, which receives just a handle, find the current run's log. It is set
// before the timers start and cleared after they are deleted.
Scenario* g_scenario = nullptr;

void scenario_fire(TimerHandle_t timer) {
    g_scenario->note(pcTimerGetName(timer));
}

// Runs a fixed mix of timers and tasks for the given time and returns the sorted events, with
// ticks relative to the start. fast selects whether time may skip ahead, and the result should not
// depend on it.
std::vector<std::string> run_scenario(uint32_t ms, bool fast) {
    Scenario scenario;
    g_scenario = &scenario;
    host_time_set_fast_forward(fast);
    StaticTimer_t b1{}, b2{}, b3{}, b4{};
    TimerHandle_t t7 = xTimerCreateStatic("t7", 7919, pdTRUE, nullptr, scenario_fire, &b1);
    TimerHandle_t t60 = xTimerCreateStatic("t60", 60000, pdTRUE, nullptr, scenario_fire, &b2);
    TimerHandle_t t1 = xTimerCreateStatic("t1", 1000, pdTRUE, nullptr, scenario_fire, &b3);
    TimerHandle_t once = xTimerCreateStatic("once", 1234567, pdFALSE, nullptr, scenario_fire, &b4);
    QueueHandle_t queue = xQueueCreate(4, sizeof(uint32_t));
    std::atomic<bool> stop{false};
    TaskRunner waiter(
        [&] {
            uint32_t value;
            while (!stop) {
                // Items arrive every third wake of the delayer, 9003 ticks apart, so a 4999-tick
                // wait times out once between two of them. A value of 0 is the signal to stop.
                if (xQueueReceive(queue, &value, 4999) == pdTRUE)
                    scenario.note(value ? "got" : "stop");
                else
                    scenario.note("timeout");
            }
        },
        "waiter"
    );
    TaskRunner delayer(
        [&] {
            TickType_t last = xTaskGetTickCount();
            for (uint32_t n = 0; !stop; n++) {
                vTaskDelayUntil(&last, 3001);
                scenario.note("delay");
                if (n % 3 == 0) {
                    uint32_t one = 1;
                    xQueueSend(queue, &one, 0);
                }
            }
        },
        "delayer"
    );
    // Both tasks should be in their first wait before the timers start, so that each run begins
    // from the same state.
    host_time_settle(1000);
    xTimerStart(t7, 0);
    xTimerStart(t60, 0);
    xTimerStart(t1, 0);
    xTimerStart(once, 0);
    const TickType_t start = xTaskGetTickCount();
    host_time_advance(ms);
    scenario.note("end");
    // Set before the zero is sent: the waiter wakes on that item, notes "stop" and then finds the
    // flag set. In the other order it could begin another wait.
    stop = true;
    uint32_t zero = 0;
    xQueueSend(queue, &zero, 0);
    // The delayer checks the flag only after its current delay of up to 3001 ticks, so time has to
    // keep moving until it leaves its loop.
    while (!delayer.done())
        host_time_advance(100);
    EXPECT_TRUE(waiter.join());
    for (TimerHandle_t t : {t7, t60, t1, once}) {
        xTimerStop(t, 0);
        xTimerDelete(t, 0);
    }
    // The timer task must have processed the deletes before the static timer buffers leave scope.
    host_time_settle(1000);
    vQueueDelete(queue);
    // Leaves fast forward on for whatever runs next, whichever mode this run used.
    host_time_set_fast_forward(true);
    g_scenario = nullptr;
    /* Ticks relative to the start, so both runs compare. */
    std::vector<std::string> relative;
    for (const std::string& e : scenario.events) {
        const size_t at = e.find('@');
        const unsigned long tick = std::stoul(e.substr(at + 1));
        relative.push_back(e.substr(0, at + 1) + std::to_string(tick - start));
    }
    /* Tasks woken at one tick run side by side on the host: their order within it is free. */
    std::sort(relative.begin(), relative.end());
    return relative;
}
} // namespace

TEST(ManualTime, AnHourInOneStepEqualsTheTickByTickRun) {
    const uint32_t hour = 3600 * 1000;
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<std::string> slow = run_scenario(hour, false);
    const auto t1 = std::chrono::steady_clock::now();
    const std::vector<std::string> fast = run_scenario(hour, true);
    const auto t2 = std::chrono::steady_clock::now();
    EXPECT_EQ(fast, slow);
    // Guards against two equally empty runs. In 3,600,000 ticks the 1000-tick timer alone fires
    // 3600 times, the 7919-tick one 454 times and the delayer wakes 1199 times.
    EXPECT_GT(fast.size(), 5000u);
    const double slow_s = std::chrono::duration<double>(t1 - t0).count();
    const double fast_s = std::chrono::duration<double>(t2 - t1).count();
    // The durations are printed, not asserted, since they depend on the host's speed.
    fprintf(stderr, "one hour: step by step %.2f s, fast %.2f s\n", slow_s, fast_s);
}
