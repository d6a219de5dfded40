#include "lv_os_ruvo.h"

#include <gtest/gtest.h>

#include <FreeRTOS.h>
#include <freertos_host.h>

#include <atomic>
#include <functional>

#include "kernel.h"
#include "ruvo.h"

namespace {

int32_t init_body(void*) {
    ruvo_background();
}

void start_kernel_once() {
    static bool started = false;
    if (started)
        return;
    started = true;
    host_time_configure(HostTimeModeManual, 1);
    ruvo_init();
    RuvoThread* init = ruvo_thread_alloc_ex("Init", 4096, init_body, nullptr);
    ruvo_thread_set_priority(init, RuvoThreadPriorityInit);
    ruvo_thread_start(init);
    host_kernel_start_scheduler_async();
    host_time_settle(2000);
}

int32_t function_body(void* context) {
    (*static_cast<std::function<void()>*>(context))();
    return 0;
}

/* Runs the bodies on RuvoThreads and moves the manual tick until all have stopped. */
void run_threads(std::vector<std::function<void()>> bodies) {
    std::vector<RuvoThread*> threads;
    for (auto& b : bodies) {
        RuvoThread* t = ruvo_thread_alloc_ex("OsalTest", 4096, function_body, &b);
        ruvo_thread_start(t);
        threads.push_back(t);
    }
    for (int i = 0; i < 2000; i++) {
        host_time_settle(2000);
        bool done = true;
        for (RuvoThread* t : threads)
            done = done && ruvo_thread_get_state(t) == RuvoThreadStateStopped;
        if (done)
            break;
        host_time_advance(1);
    }
    for (RuvoThread* t : threads) {
        ASSERT_EQ(ruvo_thread_get_state(t), RuvoThreadStateStopped);
        ruvo_thread_free(t);
    }
}

class OsalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        start_kernel_once();
    }
};

TEST_F(OsalTest, SignalBeforeWaitLetsTheWaitReturnAtOnce) {
    run_threads({[] {
        lv_thread_sync_t s;
        ASSERT_EQ(lv_thread_sync_init(&s), LV_RESULT_OK);
        ASSERT_EQ(lv_thread_sync_signal(&s), LV_RESULT_OK);
        EXPECT_TRUE(s.sync_pending);
        EXPECT_EQ(lv_thread_sync_wait(&s), LV_RESULT_OK);
        EXPECT_FALSE(s.sync_pending);
        EXPECT_EQ(s.sync_thread, nullptr);
        EXPECT_EQ(lv_thread_sync_delete(&s), LV_RESULT_OK);
    }});
}

TEST_F(OsalTest, TwoSignalsBeforeAWaitCountAsOne) {
    static lv_thread_sync_t s;
    static std::atomic<int> woken;
    woken = 0;
    lv_thread_sync_init(&s);
    run_threads(
        {[] {
             lv_thread_sync_signal(&s);
             lv_thread_sync_signal(&s);
             lv_thread_sync_wait(&s); /* consumes the one remembered signal */
             woken++;
             /* the next wait blocks until the other thread signals after 50 ticks */
             uint32_t before = ruvo_get_tick();
             lv_thread_sync_wait(&s);
             EXPECT_GE(ruvo_get_tick() - before, 50u);
             woken++;
         },
         [] {
             ruvo_delay_tick(50);
             while (s.sync_thread == nullptr)
                 ruvo_delay_tick(1);
             lv_thread_sync_signal(&s);
         }}
    );
    EXPECT_EQ(woken, 2);
}

TEST_F(OsalTest, ThreadRunsTheCallbackWithItsNameAndMappedPriority) {
    static lv_thread_t t;
    static std::atomic<bool> ran;
    static std::atomic<uintptr_t> seen_arg;
    ran = false;
    run_threads({[] {
        ASSERT_EQ(
            lv_thread_init(
                &t,
                "swdraw",
                LV_THREAD_PRIO_HIGH,
                [](void* arg) {
                    seen_arg = (uintptr_t)arg;
                    EXPECT_STREQ(ruvo_thread_get_name(ruvo_thread_get_current_id()), "swdraw");
                    ran = true;
                },
                4096,
                (void*)0x1234
            ),
            LV_RESULT_OK
        );
        while (!ran)
            ruvo_delay_tick(1);
    }});
    EXPECT_EQ(seen_arg, 0x1234u);
    EXPECT_EQ(lv_prio_map[LV_THREAD_PRIO_LOWEST], 14);
    EXPECT_EQ(lv_prio_map[LV_THREAD_PRIO_HIGH], 17);
    EXPECT_EQ(lv_prio_map[LV_THREAD_PRIO_HIGHEST], 18);
}

TEST_F(OsalTest, TimedTryGivesUpWhileAnotherThreadHoldsTheLock) {
    static lv_mutex_t m;
    static std::atomic<int> result;
    lv_mutex_init(&m);
    run_threads(
        {[] {
             ASSERT_EQ(lv_mutex_lock(&m), LV_RESULT_OK);
             ruvo_delay_tick(100);
             EXPECT_EQ(lv_mutex_unlock(&m), LV_RESULT_OK);
         },
         [] {
             ruvo_delay_tick(10);
             uint32_t before = ruvo_get_tick();
             result = lv_mutex_lock_timeout(&m, 16);
             EXPECT_GE(ruvo_get_tick() - before, 16u);
         }}
    );
    EXPECT_EQ(result, LV_RESULT_INVALID);
    lv_mutex_delete(&m);
}

} // namespace
