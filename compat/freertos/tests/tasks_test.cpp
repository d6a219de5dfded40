/*
 * Tests task delays, names, states, thread-local slots, stack measurement and direct
 * notifications. Test bodies run on TaskRunner tasks and write into captured locals, which the
 * test thread reads after a join or a settle. Ticks move when the test thread advances them, so
 * the wake-up checks can demand exact values. Several notification tests let a task notify itself,
 * which keeps the order of operations fixed without a second task.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "freertos_host.h"
#include "task.h"
#include "task_runner.h"

TEST(Tasks, DelayWakesExactlyOnItsTick) {
    TickType_t start = 0, end = 0;
    TaskRunner task([&] {
        start = xTaskGetTickCount();
        vTaskDelay(10);
        end = xTaskGetTickCount();
    });
    ASSERT_TRUE(host_time_settle(1000));
    // One tick short of the delay the task must still sleep. The next tick ends it, so both an
    // early and a late wake-up are caught.
    host_time_advance(9);
    EXPECT_FALSE(task.done());
    host_time_advance(1);
    ASSERT_TRUE(task.join());
    EXPECT_EQ(end - start, 10u);
}

TEST(Tasks, DelayUntilKeepsThePhase) {
    std::vector<TickType_t> wakes;
    TaskRunner task([&] {
        TickType_t last = xTaskGetTickCount();
        for (int i = 0; i < 3; i++) {
            vTaskDelayUntil(&last, 5);
            // Records the planned wake time, which the call moves on by 5 from the previous one,
            // not from the moment the task ran.
            wakes.push_back(last);
        }
    });
    host_time_settle(1000);
    // No tick passes between the task's first read and this one, so base equals the task's
    // starting value of last.
    TickType_t base = xTaskGetTickCount();
    host_time_advance(15);
    ASSERT_TRUE(task.join());
    EXPECT_EQ(wakes, (std::vector<TickType_t>{base + 5, base + 10, base + 15}));
}

TEST(Tasks, NamesAreCutAt31Characters) {
    std::string name;
    TaskRunner task(
        [&] { name = pcTaskGetName(nullptr); }, "a-very-long-task-name-that-goes-on-and-on"
    );
    ASSERT_TRUE(task.join());
    EXPECT_EQ(name, std::string("a-very-long-task-name-that-goes-on-and-on").substr(0, 31));
}

TEST(Tasks, SchedulerListsIdleAndTimerTasks) {
    // Some spare entries beyond the current count, because uxTaskGetSystemState returns 0 when the
    // array is too small.
    std::vector<TaskStatus_t> status(uxTaskGetNumberOfTasks() + 4);
    configRUN_TIME_COUNTER_TYPE total = 0;
    UBaseType_t n = uxTaskGetSystemState(status.data(), status.size(), &total);
    ASSERT_GT(n, 1u);
    bool idle = false, timers = false;
    for (UBaseType_t i = 0; i < n; i++) {
        if (!strcmp(status[i].pcTaskName, "(-_-)")) {
            idle = true;
            EXPECT_EQ(status[i].uxCurrentPriority, 0u);
        }
        if (!strcmp(status[i].pcTaskName, "TimersSrv")) {
            timers = true;
            EXPECT_EQ(status[i].uxCurrentPriority, 2u);
            // The end pointer addresses the last word of the stack, not one past it, so 1 is added
            // to get 256 words.
            EXPECT_EQ(status[i].pxEndOfStack - status[i].pxStackBase + 1, 256);
        }
    }
    EXPECT_TRUE(idle);
    EXPECT_TRUE(timers);
}

TEST(Tasks, ThreadLocalSlotsArePerTask) {
    void* seen_a = nullptr;
    // Starts non-null, so the final null can only have come from reading the second task's own
    // slot.
    void* seen_b = (void*)1;
    int marker = 0;
    TaskRunner a([&] {
        vTaskSetThreadLocalStoragePointer(nullptr, 1, &marker);
        seen_a = pvTaskGetThreadLocalStoragePointer(nullptr, 1);
    });
    ASSERT_TRUE(a.join());
    TaskRunner b([&] { seen_b = pvTaskGetThreadLocalStoragePointer(nullptr, 1); });
    ASSERT_TRUE(b.join());
    EXPECT_EQ(seen_a, &marker);
    EXPECT_EQ(seen_b, nullptr);
}

TEST(Tasks, SuspendedSelfResumesAndDeletedTaskIsGone) {
    std::atomic<int> step{0};
    TaskRunner task([&] {
        step = 1;
        // A null handle suspends the calling task. Each step value is stored before its suspend,
        // so the test thread can tell which of the two the task is parked at.
        vTaskSuspend(nullptr);
        step = 2;
        vTaskSuspend(nullptr);
        step = 3; /* never reached: deleted while suspended */
    });
    host_time_settle(1000);
    EXPECT_EQ(step, 1);
    EXPECT_EQ(eTaskGetState(task.handle()), eSuspended);
    vTaskResume(task.handle());
    host_time_settle(1000);
    EXPECT_EQ(step, 2);
    // Deletes the task while it is suspended. The body never finishes, so the runner's destructor
    // relies on the eDeleted state to skip its join.
    vTaskDelete(task.handle());
    host_time_settle(1000);
    EXPECT_EQ(step, 2);
    EXPECT_EQ(eTaskGetState(task.handle()), eDeleted);
}

// Writes to the first bytes of a large local array so that the stack is really used. volatile
// keeps the writes from being optimized away, and the count is capped at the 8192-byte array. The
// value read back lies inside the written part for the 6000 bytes used here.
static size_t use_stack(size_t bytes) {
    volatile uint8_t buffer[8192];
    for (size_t i = 0; i < bytes && i < sizeof(buffer); i++)
        buffer[i] = (uint8_t)i;
    return buffer[bytes / 2];
}

TEST(Tasks, StackHighWaterMarkIsMeasuredAgainstTheRequestedSize) {
    UBaseType_t small_free = 99, big_free = 0;
    TaskRunner small(
        [&] {
            use_stack(6000);
            small_free = uxTaskGetStackHighWaterMark(nullptr);
        },
        "small",
        1024
    ); /* 4 KiB requested */
    ASSERT_TRUE(small.join());
    TaskRunner big(
        [&] {
            use_stack(6000);
            big_free = uxTaskGetStackHighWaterMark(nullptr);
        },
        "big",
        16384
    ); /* 64 KiB requested */
    ASSERT_TRUE(big.join());
    // 6000 bytes exceed the 4096 requested, so the mark bottoms out at 0 rather than wrapping.
    EXPECT_EQ(small_free, 0u);
    EXPECT_GT(big_free, 12000u);
    // The mark counts words of 4 bytes. 6000 bytes are 1500 words, so fewer than 16384 - 1500 =
    // 14884 can remain free. The lower bound leaves room for other stack use.
    EXPECT_LT(big_free, 16384u - 6000u / 4);
}

/* Notification slot semantics: one row per action. */
struct NotifyCase {
    const char* name;
    uint32_t initial;
    // False means that the initial value is still in the slot but its notification has been marked
    // as consumed.
    bool pending;
    eNotifyAction action;
    uint32_t value;
    BaseType_t result;
    uint32_t after;
};

TEST(Notifications, ActionsOnAPendingSlot) {
    const NotifyCase cases[] = {
        {"set bits", 0x1, true, eSetBits, 0x6, pdPASS, 0x7},
        {"increment", 5, true, eIncrement, 0, pdPASS, 6},
        {"overwrite", 5, true, eSetValueWithOverwrite, 9, pdPASS, 9},
        {"no overwrite while pending", 5, true, eSetValueWithoutOverwrite, 9, pdFAIL, 5},
        {"no overwrite when taken", 5, false, eSetValueWithoutOverwrite, 9, pdPASS, 9},
        {"no action", 5, true, eNoAction, 9, pdPASS, 5},
    };
    for (const auto& c : cases) {
        BaseType_t result = -1;
        uint32_t after = 0;
        TaskRunner task([&] {
            TaskHandle_t self = xTaskGetCurrentTaskHandle();
            // Fills slot 1 with the starting value, which also makes it pending. Clearing the
            // state below drops only the pending mark and keeps the value, as the "no overwrite
            // when taken" row needs.
            xTaskGenericNotify(self, 1, c.initial, eSetValueWithOverwrite, nullptr);
            if (!c.pending)
                xTaskGenericNotifyStateClear(self, 1);
            result = xTaskGenericNotify(self, 1, c.value, c.action, nullptr);
            // Reads the slot without changing it: both clear masks are 0 and there is no wait. A
            // notification is pending in every row, from the refused row's initial value or from
            // the action itself.
            xTaskNotifyWaitIndexed(1, 0, 0, &after, 0);
        });
        ASSERT_TRUE(task.join()) << c.name;
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(after, c.after) << c.name;
    }
}

TEST(Notifications, WaitClearsOnEntryAndExitAndTimesOut) {
    uint32_t value = 0;
    BaseType_t got = pdFALSE, timed = pdTRUE;
    TickType_t waited = 0;
    TaskHandle_t handle = nullptr;
    std::atomic<bool> ready{false};
    TaskRunner task([&] {
        handle = xTaskGetCurrentTaskHandle();
        // Leaves 0xF0 in the slot without a pending notification. The entry mask is applied only
        // when none is pending, so without the state clear the wait would return 0xF0 at once.
        xTaskGenericNotify(handle, 2, 0xF0, eSetValueWithOverwrite, nullptr);
        xTaskGenericNotifyStateClear(handle, 2);
        ready = true;
        got = xTaskNotifyWaitIndexed(2, 0x30, 0x0F, &value, portMAX_DELAY);
        TickType_t start = xTaskGetTickCount();
        // The first wait consumed the notification, so this one has nothing to return and runs its
        // full 7 ticks.
        timed = xTaskNotifyWaitIndexed(2, 0, 0, nullptr, 7);
        waited = xTaskGetTickCount() - start;
    });
    // The task must already be waiting, so that the entry mask has been applied before the
    // interrupt sets its bits.
    host_time_settle(1000);
    ASSERT_TRUE(ready);
    run_in_isr([&] {
        BaseType_t woken = pdFALSE;
        xTaskNotifyIndexedFromISR(handle, 2, 0x0F, eSetBits, &woken);
    });
    // Lets the woken task enter its second wait before time moves. Its start tick is then the
    // current one, and advancing by 7 matches the timeout exactly.
    host_time_settle(1000);
    host_time_advance(7);
    ASSERT_TRUE(task.join());
    EXPECT_EQ(got, pdTRUE);
    EXPECT_EQ(value, 0xCFu); /* 0xF0 without 0x30 on entry, then 0x0F set */
    EXPECT_EQ(timed, pdFALSE);
    EXPECT_EQ(waited, 7u);
}

TEST(Notifications, TakeCountsOrClears) {
    uint32_t first = 0, second = 0, third = 0, empty = 9;
    TaskRunner task([&] {
        TaskHandle_t self = xTaskGetCurrentTaskHandle();
        for (int i = 0; i < 3; i++)
            xTaskNotifyGiveIndexed(self, 1);
        // Take returns the count from before it changes it. With pdFALSE it takes one off, so the
        // calls see 3 and then 2; with pdTRUE it resets to zero, so the third sees 1 and the last
        // 0.
        first = ulTaskNotifyTakeIndexed(1, pdFALSE, 0);
        second = ulTaskNotifyTakeIndexed(1, pdFALSE, 0);
        third = ulTaskNotifyTakeIndexed(1, pdTRUE, 0);
        empty = ulTaskNotifyTakeIndexed(1, pdTRUE, 0);
    });
    ASSERT_TRUE(task.join());
    EXPECT_EQ(first, 3u);
    EXPECT_EQ(second, 2u);
    EXPECT_EQ(third, 1u);
    EXPECT_EQ(empty, 0u);
}
