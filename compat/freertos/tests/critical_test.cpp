/*
 * Checks that the kernel lock shuts out other contexts, that critical sections nest, and that
 * blocking inside one asserts. Kernel calls run in task or interrupt context while the test thread
 * steers them and compares results after they finish. The first test is ordered by a shared stage
 * counter: 1 means the holder has the lock, 2 tells it to let go.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "freertos_host.h"
#include "queue.h"
#include "task_runner.h"

/* A context holding the kernel lock (critical section, suspended scheduler, masked interrupts)
 * keeps every other context's kernel calls and interrupts out until it lets go. */
TEST(KernelLock, SuspendedSchedulerExcludesOtherTasksAndInterrupts) {
    std::atomic<int> stage{0};
    std::atomic<bool> other_ran{false}, isr_ran{false};
    // No scheduler state is -1, so a body that never ran cannot pass the final checks.
    BaseType_t state_inside = -1, state_other = -1;
    TaskRunner other([&] {
        // Testing for less than 1 lets a late thread pass even if stage has already moved on to 2.
        while (stage < 1)
            std::this_thread::yield();
        state_other = xTaskGetSchedulerState();
        other_ran = true;
    });
    std::thread irq([&] {
        while (stage < 1)
            std::this_thread::yield();
        // The flag is set after this call, so it stays false only if entering the interrupt itself
        // waits.
        host_interrupt_enter();
        isr_ran = true;
        host_interrupt_exit();
    });
    TaskRunner holder([&] {
        vTaskSuspendAll();
        state_inside = xTaskGetSchedulerState();
        // Published after the scheduler is suspended, so the others try only once the lock is
        // held.
        stage = 1;
        while (stage != 2)
            std::this_thread::yield();
        xTaskResumeAll();
    });
    while (stage != 1)
        std::this_thread::yield();
    // Gives both contenders time to reach their kernel calls; without it the flags could be false
    // merely because nothing had run.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    /* Plain host code of other threads still runs; their kernel calls wait. */
    EXPECT_FALSE(other_ran);
    EXPECT_FALSE(isr_ran);
    stage = 2;
    ASSERT_TRUE(holder.join());
    ASSERT_TRUE(other.join());
    irq.join();
    EXPECT_TRUE(other_ran);
    EXPECT_TRUE(isr_ran);
    EXPECT_EQ(state_inside, taskSCHEDULER_SUSPENDED);
    // The call got through after the resume, so it sees a running scheduler and not the suspended
    // one.
    EXPECT_EQ(state_other, taskSCHEDULER_RUNNING);
}

TEST(KernelLock, CriticalSectionsNestAndInterruptContextIsVisible) {
    BaseType_t in_task = -1, in_isr = -1;
    // PRIMASK is expected to read 1 or 0, so 9 marks a value never written.
    uint32_t primask_inside = 9, primask_after = 9;
    TaskRunner task([&] {
        taskENTER_CRITICAL();
        taskENTER_CRITICAL();
        taskEXIT_CRITICAL();
        taskEXIT_CRITICAL();
        taskDISABLE_INTERRUPTS();
        primask_inside = ulPortGetPRIMASK();
        taskENABLE_INTERRUPTS();
        primask_after = ulPortGetPRIMASK();
        in_task = xPortIsInsideInterrupt();
    });
    ASSERT_TRUE(task.join());
    run_in_isr([&] {
        UBaseType_t saved = taskENTER_CRITICAL_FROM_ISR();
        in_isr = xPortIsInsideInterrupt();
        taskEXIT_CRITICAL_FROM_ISR(saved);
    });
    EXPECT_EQ(in_task, pdFALSE);
    EXPECT_EQ(in_isr, pdTRUE);
    EXPECT_EQ(primask_inside, 1u);
    EXPECT_EQ(primask_after, 0u);
}

TEST(KernelDeath, BlockingInsideACriticalSectionAsserts) {
    // The queue is empty and the wait is 10 ticks, so the receive would have to block while the
    // critical section is held. The assertion ends the child process, and the pattern accepts any
    // source file and line.
    EXPECT_DEATH(
        {
            StaticQueue_t buffer;
            uint8_t storage[4];
            QueueHandle_t q = xQueueCreateStatic(1, 4, storage, &buffer);
            TaskRunner task([&] {
                taskENTER_CRITICAL();
                uint32_t v;
                xQueueReceive(q, &v, 10);
            });
            task.join();
        },
        "FreeRTOS Assert at [a-z_]+\\.cpp:[0-9]+"
    );
}
