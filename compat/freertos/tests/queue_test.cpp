/*
 * Checks queues, semaphores and mutexes for their results, their item order and the exact ticks a
 * blocked call takes. Calls that may block run on a TaskRunner task, and interrupt variants go
 * through run_in_isr. The test thread first settles the host so the task is really blocked, then
 * advances ticks or acts as the other side, and joins before it reads captured results. Handles
 * are deleted after the tasks that used them have finished.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "freertos_host.h"
#include "queue.h"
#include "semphr.h"
#include "task_runner.h"

namespace {

// Room for four uint32_t items, with the control block and storage inside the object. The handle
// refers to both, so they are declared first and live until the destructor has deleted the queue.
struct StaticQueue {
    StaticQueue_t buffer{};
    uint32_t storage[4] = {};
    QueueHandle_t handle = xQueueCreateStatic(4, sizeof(uint32_t), (uint8_t*)storage, &buffer);
    ~StaticQueue() {
        vQueueDelete(handle);
    }
};

enum class From { Task, Isr };

/* A full queue refuses a send and an empty one a receive: at once, after the wait, or never
 * (forever: released by the other side). */
struct WaitCase {
    const char* name;
    From from;
    TickType_t wait;
    BaseType_t expected;
    TickType_t elapsed;
};

} // namespace

TEST(Queue, SendToFullQueue) {
    const WaitCase cases[] = {
        {"task, no wait", From::Task, 0, errQUEUE_FULL, 0},
        {"task, 5 ticks", From::Task, 5, errQUEUE_FULL, 5},
        {"isr", From::Isr, 0, errQUEUE_FULL, 0},
    };
    for (const auto& c : cases) {
        StaticQueue q;
        for (uint32_t i = 0; i < 4; i++)
            ASSERT_EQ(xQueueSend(q.handle, &i, 0), pdPASS);
        // Starting values that no row expects, so a call that never ran cannot pass as a correct
        // result.
        BaseType_t result = -1;
        TickType_t elapsed = 99;
        uint32_t item = 7;
        if (c.from == From::Isr) {
            run_in_isr([&] { result = xQueueSendFromISR(q.handle, &item, nullptr); });
            // The interrupt variant takes no timeout, so no tick can pass and the expected value
            // is filled in directly.
            elapsed = 0;
        } else {
            TaskRunner task([&] {
                TickType_t start = xTaskGetTickCount();
                result = xQueueSend(q.handle, &item, c.wait);
                elapsed = xTaskGetTickCount() - start;
            });
            // The task has to read its start tick and block before time moves. Advancing earlier
            // would shift start and make the measured wait too short.
            host_time_settle(1000);
            host_time_advance(c.wait);
            ASSERT_TRUE(task.join()) << c.name;
        }
        EXPECT_EQ(result, c.expected) << c.name;
        EXPECT_EQ(elapsed, c.elapsed) << c.name;
        // The refused item must not have displaced anything: the four original items are still
        // queued.
        EXPECT_EQ(uxQueueMessagesWaiting(q.handle), 4u) << c.name;
    }
}

TEST(Queue, ReceiveFromEmptyQueue) {
    const WaitCase cases[] = {
        {"task, no wait", From::Task, 0, errQUEUE_EMPTY, 0},
        {"task, 3 ticks", From::Task, 3, errQUEUE_EMPTY, 3},
        {"isr", From::Isr, 0, errQUEUE_EMPTY, 0},
    };
    for (const auto& c : cases) {
        StaticQueue q;
        BaseType_t result = -1;
        TickType_t elapsed = 99;
        uint32_t item;
        if (c.from == From::Isr) {
            run_in_isr([&] { result = xQueueReceiveFromISR(q.handle, &item, nullptr); });
            // As with the send, an interrupt receive cannot wait, so there is nothing to measure.
            elapsed = 0;
        } else {
            TaskRunner task([&] {
                TickType_t start = xTaskGetTickCount();
                result = xQueueReceive(q.handle, &item, c.wait);
                elapsed = xTaskGetTickCount() - start;
            });
            host_time_settle(1000);
            // Exactly the timeout: with 3 ticks the task wakes at start + 3 and measures 3. A row
            // without a wait advances by 0.
            host_time_advance(c.wait);
            ASSERT_TRUE(task.join()) << c.name;
        }
        EXPECT_EQ(result, c.expected) << c.name;
        EXPECT_EQ(elapsed, c.elapsed) << c.name;
    }
}

TEST(Queue, ForeverReceiverIsReleasedBySendFromInterrupt) {
    StaticQueue q;
    uint32_t got = 0;
    TaskRunner task([&] { xQueueReceive(q.handle, &got, portMAX_DELAY); });
    host_time_settle(1000);
    // A thousand ticks pass without releasing the task, which shows that portMAX_DELAY is not
    // treated as a finite timeout here.
    host_time_advance(1000);
    EXPECT_FALSE(task.done());
    BaseType_t woken = pdFALSE;
    uint32_t item = 42;
    run_in_isr([&] { xQueueSendFromISR(q.handle, &item, &woken); });
    ASSERT_TRUE(task.join());
    EXPECT_EQ(got, 42u);
    // The send made a blocked receiver ready, and the interrupt variant reports this through its
    // last argument so that a handler can request a context switch.
    EXPECT_EQ(woken, pdTRUE);
}

TEST(Queue, OrderFrontBackPeekAndOverwrite) {
    StaticQueue q;
    uint32_t v;
    v = 1, xQueueSendToBack(q.handle, &v, 0);
    v = 2, xQueueSendToBack(q.handle, &v, 0);
    // Sent last but placed at the head, so the queue reads 0, 1, 2.
    v = 0, xQueueSendToFront(q.handle, &v, 0);
    std::vector<uint32_t> out;
    ASSERT_EQ(xQueuePeek(q.handle, &v, 0), pdPASS);
    EXPECT_EQ(v, 0u);
    // The peek left its item in place, so this drain still begins with 0. A receive with no wait
    // ends the loop once the queue is empty.
    while (xQueueReceive(q.handle, &v, 0) == pdPASS)
        out.push_back(v);
    EXPECT_EQ(out, (std::vector<uint32_t>{0, 1, 2}));

    StaticQueue_t one_buffer;
    uint32_t one_storage;
    QueueHandle_t one =
        xQueueCreateStatic(1, sizeof(uint32_t), (uint8_t*)&one_storage, &one_buffer);
    // Overwrite is meant for queues of length one: the second call replaces 5 with 6 instead of
    // failing on a full queue, and the count stays 1.
    v = 5, xQueueOverwrite(one, &v);
    v = 6, xQueueOverwrite(one, &v);
    EXPECT_EQ(uxQueueMessagesWaiting(one), 1u);
    xQueueReceive(one, &v, 0);
    EXPECT_EQ(v, 6u);
    vQueueDelete(one);
}

TEST(Queue, BlockedSenderCompletesWhenReaderTakes) {
    StaticQueue q;
    for (uint32_t i = 0; i < 4; i++)
        xQueueSend(q.handle, &i, 0);
    BaseType_t result = -1;
    uint32_t extra = 99;
    // The queue already holds 0 to 3, so this send has to block until a slot is free.
    TaskRunner task([&] { result = xQueueSend(q.handle, &extra, portMAX_DELAY); });
    host_time_settle(1000);
    EXPECT_FALSE(task.done());
    uint32_t v;
    // Taking 0 frees one slot. The blocked sender fills it with 99 at the back, which gives 1, 2,
    // 3, 99.
    xQueueReceive(q.handle, &v, 0);
    ASSERT_TRUE(task.join());
    EXPECT_EQ(result, pdPASS);
    std::vector<uint32_t> out;
    while (xQueueReceive(q.handle, &v, 0) == pdPASS)
        out.push_back(v);
    EXPECT_EQ(out, (std::vector<uint32_t>{1, 2, 3, 99}));
}

TEST(Semaphore, BinaryCountingAndFromInterrupt) {
    StaticSemaphore_t b_buf, c_buf;
    SemaphoreHandle_t binary = xSemaphoreCreateBinaryStatic(&b_buf);
    // A binary semaphore is created empty, so the first give succeeds and the second finds it
    // full.
    EXPECT_EQ(uxSemaphoreGetCount(binary), 0u);
    EXPECT_EQ(xSemaphoreGive(binary), pdPASS);
    EXPECT_EQ(xSemaphoreGive(binary), pdFAIL); /* already at its maximum */
    BaseType_t isr_take = -1, isr_take_again = -1;
    run_in_isr([&] {
        isr_take = xSemaphoreTakeFromISR(binary, nullptr);
        isr_take_again = xSemaphoreTakeFromISR(binary, nullptr);
    });
    EXPECT_EQ(isr_take, pdPASS);
    EXPECT_EQ(isr_take_again, pdFAIL);

    // Maximum 3, starting at 2: one give fits and the next is refused. Three takes then empty it
    // and the fourth fails.
    SemaphoreHandle_t counting = xSemaphoreCreateCountingStatic(3, 2, &c_buf);
    EXPECT_EQ(uxSemaphoreGetCount(counting), 2u);
    EXPECT_EQ(xSemaphoreGive(counting), pdPASS);
    EXPECT_EQ(xSemaphoreGive(counting), pdFAIL);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(xSemaphoreTake(counting, 0), pdPASS);
    EXPECT_EQ(xSemaphoreTake(counting, 0), pdFAIL);
    vSemaphoreDelete(binary);
    vSemaphoreDelete(counting);
}

TEST(Mutex, HolderQueryAndRecursion) {
    StaticSemaphore_t m_buf, r_buf;
    SemaphoreHandle_t mutex = xSemaphoreCreateMutexStatic(&m_buf);
    SemaphoreHandle_t recursive = xSemaphoreCreateRecursiveMutexStatic(&r_buf);
    TaskHandle_t holder_seen = nullptr, self = nullptr;
    BaseType_t second_take = -1, other_give = -1, other_take = -1;
    // The owner polls this flag between one-tick delays, so it keeps both mutexes until the test
    // thread sets the flag and lets a tick pass.
    std::atomic<bool> release{false};
    bool still_held = false, released = false;
    TaskRunner owner([&] {
        self = xTaskGetCurrentTaskHandle();
        xSemaphoreTake(mutex, portMAX_DELAY);
        holder_seen = xSemaphoreGetMutexHolder(mutex);
        second_take = xSemaphoreTake(mutex, 0); /* a plain mutex is not recursive */
        xSemaphoreTakeRecursive(recursive, portMAX_DELAY);
        xSemaphoreTakeRecursive(recursive, portMAX_DELAY);
        while (!release)
            vTaskDelay(1);
        xSemaphoreGiveRecursive(recursive);
        // Two takes need two gives. After the first the holder is still this task, and after the
        // second there is none.
        still_held = xSemaphoreGetMutexHolder(recursive) == self;
        xSemaphoreGiveRecursive(recursive);
        released = xSemaphoreGetMutexHolder(recursive) == nullptr;
        xSemaphoreGive(mutex);
    });
    // The owner must hold both mutexes before the second task starts, or that task could take the
    // recursive one itself.
    host_time_settle(1000);
    TaskRunner other([&] {
        // A task that is not the holder can neither give the recursive mutex nor take it within
        // its 10 ticks.
        other_give = xSemaphoreGiveRecursive(recursive);
        other_take = xSemaphoreTakeRecursive(recursive, 10);
    });
    host_time_settle(1000);
    host_time_advance(10);
    ASSERT_TRUE(other.join());
    EXPECT_EQ(holder_seen, self);
    EXPECT_EQ(second_take, pdFAIL);
    EXPECT_EQ(other_give, pdFAIL);
    EXPECT_EQ(other_take, pdFAIL);
    release = true;
    // The owner sleeps one tick at a time, so a single tick is enough for it to see the flag and
    // give everything back.
    host_time_advance(1);
    ASSERT_TRUE(owner.join());
    /* One give of two recursive takes keeps it held. */
    EXPECT_TRUE(still_held);
    EXPECT_TRUE(released);
    EXPECT_EQ(xSemaphoreGetMutexHolder(mutex), nullptr);
    vSemaphoreDelete(mutex);
    vSemaphoreDelete(recursive);
}

TEST(Mutex, ADeletedHolderLeavesTheMutexTakenWithoutHolder) {
    StaticSemaphore_t buffer;
    SemaphoreHandle_t mutex = xSemaphoreCreateMutexStatic(&buffer);
    TaskRunner owner([&] {
        xSemaphoreTake(mutex, portMAX_DELAY);
        // Parks the task while it holds the mutex, so the test thread can delete it in that state.
        vTaskSuspend(nullptr);
    });
    host_time_settle(1000);
    EXPECT_EQ(xSemaphoreGetMutexHolder(mutex), owner.handle());
    vTaskDelete(owner.handle());
    host_time_settle(1000);
    // Deleting the task removes the holder but does not give the mutex: the query answers null,
    // yet a take still fails.
    EXPECT_EQ(xSemaphoreGetMutexHolder(mutex), nullptr);
    EXPECT_EQ(xSemaphoreTake(mutex, 0), pdFAIL);
    vSemaphoreDelete(mutex);
}
