/*
 * Exercises the LVGL thread, mutex and sync functions on RuvoThreads while the test itself moves
 * the clock. Each test passes lambdas to run_threads, which starts them as threads and steps the
 * tick until they have stopped. Threads check results in place or leave them in static variables
 * that the test reads afterwards. The kernel is started through the fixture and shared by the
 * tests. The last test drives LVGL itself over the layer and checks both the drawing thread and
 * the rendered pixels.
 */
#include "lv_os_ruvo.h"

#include <gtest/gtest.h>

#include <FreeRTOS.h>
#include <freertos_host.h>

#include <atomic>
#include <cstring>
#include <functional>

#include "kernel.h"
#include "kernel_test_start.h"
#include "ruvo.h"

namespace {

/* Runs the bodies on RuvoThreads and moves the manual tick until all have stopped. */
void run_threads(std::vector<std::function<void()>> bodies) {
    std::vector<RuvoThread*> threads;
    for (auto& b : bodies) {
        // Each thread gets the address of its element in bodies, so the vector must not change
        // until the threads have stopped.
        RuvoThread* t = ruvo_thread_alloc_ex("OsalTest", 4096, kernel_test::function_body, &b);
        ruvo_thread_start(t);
        threads.push_back(t);
    }
    // The loop is bounded, so a body that never ends fails the assertion below instead of hanging
    // the test run.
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
        kernel_test::start_kernel_once();
    }
};

TEST_F(OsalTest, SignalBeforeWaitLetsTheWaitReturnAtOnce) {
    run_threads({[] {
        lv_thread_sync_t s;
        ASSERT_EQ(lv_thread_sync_init(&s), LV_RESULT_OK);
        ASSERT_EQ(lv_thread_sync_signal(&s), LV_RESULT_OK);
        // With no waiter registered, the signal is kept in the bool. The wait then takes its early
        // return, which is why sync_thread is still null at the end.
        EXPECT_TRUE(s.sync_pending);
        EXPECT_EQ(lv_thread_sync_wait(&s), LV_RESULT_OK);
        EXPECT_FALSE(s.sync_pending);
        EXPECT_EQ(s.sync_thread, nullptr);
        EXPECT_EQ(lv_thread_sync_delete(&s), LV_RESULT_OK);
    }});
}

TEST_F(OsalTest, TwoSignalsBeforeAWaitCountAsOne) {
    // Lambdas without captures can share only static objects. These outlive one run of the test,
    // so they are set again at its start.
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
             // The 50 ticks give the other thread's wait its lower bound. This loop then holds the
             // signal back until that thread is registered, so the wake-up goes through the thread
             // flag and not through sync_pending.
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
        // run_threads watches only the threads it created, not the one lv_thread_init starts, so
        // this body stays alive until the callback has run.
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
             // The first thread holds the lock for 100 ticks. This one tries from tick 10 and
             // gives up 16 ticks later, around tick 26, long before the unlock.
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

namespace {

void flush_ready(lv_display_t* d, const lv_area_t*, uint8_t*) {
    lv_display_flush_ready(d);
}

/* LVGL over this layer, as the firmware runs it: rendering happens on "swdraw" (High, 4096
 * bytes), handed over through the thread-sync objects. LVGL is never deinitialised here:
 * the layer cannot delete threads. */
TEST_F(OsalTest, RendersOnTheDrawingThread) {
    // L8 takes one byte per pixel, so 8 x 4 needs 32 bytes. It is static because LVGL keeps the
    // pointer after the test body has ended.
    static uint8_t fb[8 * 4];
    static std::atomic<bool> swdraw_found;
    swdraw_found = false;
    run_threads({[] {
        lv_init();
        lv_tick_set_cb(ruvo_get_tick);
        lv_delay_set_cb(ruvo_delay_ms);
        lv_display_t* d = lv_display_create(8, 4);
        lv_display_set_color_format(d, LV_COLOR_FORMAT_L8);
        lv_display_set_buffers(d, fb, nullptr, sizeof(fb), LV_DISPLAY_RENDER_MODE_DIRECT);
        lv_display_set_flush_cb(d, flush_ready);
        lv_obj_t* scr = lv_display_get_screen_active(d);
        lv_obj_set_style_bg_color(scr, lv_color_white(), 0);
        lv_obj_set_style_bg_opa(scr, LV_OPA_COVER, 0);
        lv_lock();
        lv_refr_now(d);
        lv_unlock();
        /* a second frame through the same hand-over */
        lv_obj_set_style_bg_color(scr, lv_color_hex(0x808080), 0);
        lv_lock();
        lv_refr_now(d);
        lv_unlock();
        RuvoThreadList* list = ruvo_thread_list_alloc();
        ruvo_thread_enumerate(list);
        for (size_t i = 0; i < ruvo_thread_list_size(list); i++) {
            RuvoThreadListItem* it = ruvo_thread_list_get_at(list, i);
            if (it->name && strcmp(it->name, "swdraw") == 0) {
                swdraw_found = it->priority == RuvoThreadPriorityHigh && it->stack_size == 4096;
            }
        }
        ruvo_thread_list_free(list);
    }});
    EXPECT_TRUE(swdraw_found);
    // 0x808080 becomes grey level 128. The first, white frame would have left 255, so this value
    // shows that the second frame was drawn too.
    for (uint8_t v : fb)
        EXPECT_EQ(v, 128);
}

} // namespace
