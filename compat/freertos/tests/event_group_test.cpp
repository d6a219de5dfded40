/*
 * Exercises event group waits, sets and clears with kernel ticks stepped by hand. A waiter runs on
 * its own task while the test thread settles the host, sets bits or advances ticks. Results are
 * captured by reference, so the test thread reads them after the join. The last test issues its
 * sets from interrupt context and lets the timer task apply them.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "event_groups.h"
#include "freertos_host.h"
#include "task_runner.h"

namespace {
struct Group {
    StaticEventGroup_t buffer{};
    // Initializers run in declaration order, so buffer has to stay above handle.
    EventGroupHandle_t handle = xEventGroupCreateStatic(&buffer);
    ~Group() {
        vEventGroupDelete(handle);
    }
};

struct WaitCase {
    const char* name;
    EventBits_t preset;
    EventBits_t wait_for;
    BaseType_t all;
    BaseType_t clear;
    EventBits_t set_later;
    // The returned value still holds the bits that the wait clears: the first row returns 0x3 and
    // leaves 0x2.
    EventBits_t expected_result;
    EventBits_t expected_left;
    bool times_out;
};
} // namespace

TEST(EventGroup, WaitAnyAllClearAndTimeout) {
    const WaitCase cases[] = {
        {"any, already set", 0x3, 0x1, pdFALSE, pdTRUE, 0, 0x3, 0x2, false},
        {"all, completed later", 0x1, 0x5, pdTRUE, pdTRUE, 0x4, 0x5, 0x0, false},
        {"all, no clear", 0x1, 0x5, pdTRUE, pdFALSE, 0x4, 0x5, 0x5, false},
        {"any, times out", 0x2, 0x1, pdFALSE, pdTRUE, 0, 0x2, 0x2, true},
        {"bit 23", 0, 0x800000, pdFALSE, pdTRUE, 0x800000, 0x800000, 0, false},
    };
    for (const auto& c : cases) {
        // Declared before the runner, so it is destroyed after the task that waits on it.
        Group g;
        xEventGroupSetBits(g.handle, c.preset);
        EventBits_t result = 0;
        TaskRunner task([&] {
            result = xEventGroupWaitBits(g.handle, c.wait_for, c.clear, c.all, 20);
        });
        // The task must reach its wait first, or a later set would simply look like a preset.
        host_time_settle(1000);
        if (c.set_later)
            xEventGroupSetBits(g.handle, c.set_later);
        host_time_settle(1000);
        if (c.times_out) {
            EXPECT_FALSE(task.done()) << c.name;
            host_time_advance(20);
        }
        ASSERT_TRUE(task.join()) << c.name;
        EXPECT_EQ(result, c.expected_result) << c.name;
        EXPECT_EQ(xEventGroupGetBits(g.handle), c.expected_left) << c.name;
    }
}

TEST(EventGroup, SetAnswersTheBitsAfterSatisfiedWaitersCleared) {
    Group g;
    EventBits_t waiter_saw = 0;
    TaskRunner task([&] {
        waiter_saw = xEventGroupWaitBits(g.handle, 0x1, pdTRUE, pdFALSE, portMAX_DELAY);
    });
    host_time_settle(1000);
    // The set satisfies the waiter on 0x1, which clears that bit before the call returns, leaving
    // 0x2.
    EventBits_t answer = xEventGroupSetBits(g.handle, 0x3);
    /* The clear that follows at once cannot take the event from the woken waiter. */
    xEventGroupClearBits(g.handle, 0x3);
    ASSERT_TRUE(task.join());
    EXPECT_EQ(answer, 0x2u);
    EXPECT_EQ(waiter_saw, 0x3u);
}

TEST(EventGroup, SetFromInterruptIsDeferredToTheTimerTask) {
    Group g;
    // One entry more than the timer queue holds, so the last request has to be refused.
    BaseType_t results[configTIMER_QUEUE_LENGTH + 1];
    EventBits_t seen_inside = 0xFF;
    run_in_isr([&] {
        /* While the interrupt runs the timer task cannot, so the deferral queue fills. */
        for (auto& r : results)
            r = xEventGroupSetBitsFromISR(g.handle, 0x10, nullptr);
        seen_inside = xEventGroupGetBitsFromISR(g.handle);
    });
    host_time_settle(1000);
    for (int i = 0; i < configTIMER_QUEUE_LENGTH; i++)
        EXPECT_EQ(results[i], pdPASS) << i;
    EXPECT_EQ(results[configTIMER_QUEUE_LENGTH], pdFAIL);
    EXPECT_EQ(seen_inside, 0u);
    EXPECT_EQ(xEventGroupGetBits(g.handle), 0x10u);
}
