/* Real time: the tick follows the host's clock; a timed wait wakes itself at its deadline. */

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "freertos_host.h"
#include "task_runner.h"
#include "timers.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    host_time_configure(HostTimeModeReal, 1);
    host_kernel_start_scheduler_async();
    return RUN_ALL_TESTS();
}

using Clock = std::chrono::steady_clock;

static double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

/* With nothing waiting on a timeout, a read of the tick still gives the time since the start. */
TEST(RealTime, TheTickFollowsTheClockWithNoTimedWait) {
    const TickType_t t0 = xTaskGetTickCount();
    const uint64_t fine0 = host_time_fine_ns() / 1000000u;
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    const TickType_t t1 = xTaskGetTickCount();
    const uint64_t fine1 = host_time_fine_ns() / 1000000u;
    EXPECT_GE(t1 - t0, 349u);
    EXPECT_LE((uint64_t)t1, fine1);
    EXPECT_GE((uint64_t)t0 + 1, fine0);
    EXPECT_LE(host_time_tick64() - t1, 5u); /* the same tick from the host side */
}

/* Delays and a periodic timer wake on time although no one else reads the tick. */
TEST(RealTime, DelaysAndTimersWakeOnTime) {
    std::atomic<int> fired{0};
    StaticTimer_t buffer{};
    TimerHandle_t timer = xTimerCreateStatic(
        "t20", 20, pdTRUE, &fired,
        [](TimerHandle_t t) { static_cast<std::atomic<int>*>(pvTimerGetTimerID(t))->fetch_add(1); },
        &buffer
    );
    double slept_ms = 0;
    TickType_t ticks = 0;
    TickType_t stopped = 0;
    TaskRunner task([&] {
        const auto t0 = Clock::now();
        const TickType_t k0 = xTaskGetTickCount();
        xTimerStart(timer, 0);
        vTaskDelay(300);
        ticks = xTaskGetTickCount() - k0;
        slept_ms = ms_since(t0);
        xTimerStop(timer, 0);
        /* The stop is a command to the timer task: the tick it took effect at bounds the periods
         * that could fire (a loaded host wakes this task, or that one, some ticks late). */
        for (int i = 0; i < 1000 && xTimerIsTimerActive(timer); i++)
            vTaskDelay(1);
        stopped = xTaskGetTickCount() - k0;
    });
    ASSERT_TRUE(task.join(10000));
    EXPECT_GE(ticks, 300u);
    EXPECT_GE(slept_ms, 299.0);
    EXPECT_LT(slept_ms, 3000.0); /* woken on time, not left asleep */
    /* 15 periods in 300 ms; a loaded host may run the last one late. */
    EXPECT_GE(fired.load(), 13);
    EXPECT_LE(fired.load(), (int)(stopped / 20)) << stopped << " ticks until the stop";
    xTimerDelete(timer, 0);
}

/* A short wait that starts while a longer one sleeps still ends on time. */
TEST(RealTime, AnEarlierDeadlineWakesTheSleepingTicker) {
    double long_ms = 0, short_ms = 0;
    TaskRunner sleeper([&] {
        const auto t0 = Clock::now();
        vTaskDelay(2000);
        long_ms = ms_since(t0);
    }, "long");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    TaskRunner quick([&] {
        const auto t0 = Clock::now();
        vTaskDelay(30);
        short_ms = ms_since(t0);
    }, "short");
    ASSERT_TRUE(quick.join(10000));
    EXPECT_GE(short_ms, 29.0);
    EXPECT_LT(short_ms, 1500.0);
    ASSERT_TRUE(sleeper.join(10000));
    EXPECT_GE(long_ms, 1999.0);
}

/* A deadline that passes while another context holds the kernel lock (a critical section, an
 * interrupt) wakes its task once the lock is let go, as a pended tick interrupt would, and not
 * before: the tick stays where it was while the lock is held. */
TEST(RealTime, ADeadlineDuringACriticalSectionWakesItsTaskAfterIt) {
    std::atomic<bool> woke{false};
    TaskRunner sleeper([&] {
        vTaskDelay(30);
        woke = true;
    }, "delayed");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto t0 = Clock::now();
    vPortEnterCritical();
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    const bool woke_inside = woke.load();
    vPortExitCritical();
    ASSERT_TRUE(sleeper.join(10000));
    EXPECT_FALSE(woke_inside);
    EXPECT_TRUE(woke.load());
    EXPECT_LT(ms_since(t0), 1500.0);
}

/* A critical section reads the tick as it stood when the section began, brought up to date
 * there although nothing read it for a while, and the tick stays put until the section ends. */
TEST(RealTime, ACriticalSectionSeesTheTickOfItsStart) {
    for (int round = 0; round < 5; round++) {
        (void)xTaskGetTickCount();
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        const uint64_t before = host_time_fine_ns() / 1000000u;
        vPortEnterCritical();
        const TickType_t at_start = xTaskGetTickCount();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const TickType_t later = xTaskGetTickCount();
        vPortExitCritical();
        const uint64_t after = host_time_fine_ns() / 1000000u;
        EXPECT_GE((uint64_t)at_start, before) << round;
        EXPECT_EQ(later, at_start) << round;
        EXPECT_GE((uint64_t)xTaskGetTickCount(), after) << round;
    }
}
