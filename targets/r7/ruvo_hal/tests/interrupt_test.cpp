/* Interrupt slots and priorities, names, DMA channels, MPU guards, fault and clock-failure
 * reports. */

#include "hal_test.h"

#include <ruvo_hal_bus.h>
#include <ruvo_hal_dma.h>
#include <ruvo_hal_interrupt.h>
#include <ruvo_hal_mpu.h>

#include <sim_chip.h>
#include <stm32u5xx.h>

#include <FreeRTOS.h>
#include <freertos_host.h>
#include <ruvo.h>
#include <thread.h>

#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

using hal_test::crashes;

namespace {

TEST(DmaChannels, AllocatedFrom11DownTo0ThenRefusedAndReused) {
    ruvo_hal_bus_init_early();
    ruvo_hal_dma_init_early();
    uint32_t channel = 99;
    // The decrement happens inside the test, so the body sees 11 down to 0 and the unsigned
    // counter does not wrap while the loop runs.
    for (uint32_t expected = 12; expected-- > 0;) {
        ASSERT_TRUE(ruvo_hal_dma_allocate_gpdma_channel(&channel));
        EXPECT_EQ(channel, expected);
        // Interrupt ids run one ahead of the channels: channel 11 has id 12, channel 0 has id 1.
        EXPECT_EQ(ruvo_hal_dma_get_gpdma_interrupt_id(channel), (RuvoHalInterruptId)(channel + 1));
    }
    channel = 99;
    EXPECT_FALSE(ruvo_hal_dma_allocate_gpdma_channel(&channel));
    // The 99 set beforehand is no valid channel, so finding it again proves that a refused
    // allocation leaves the output alone.
    EXPECT_EQ(channel, 99u);
    // With the other eleven still taken, 4 is the one channel the next allocation can return.
    // While it is free, asking for its interrupt id stops the system.
    ruvo_hal_dma_free_gpdma_channel(4);
    EXPECT_EXIT(ruvo_hal_dma_get_gpdma_interrupt_id(4), crashes(), "ruvo_check failed");
    ASSERT_TRUE(ruvo_hal_dma_allocate_gpdma_channel(&channel));
    EXPECT_EQ(channel, 4u);
    // All twelve channels are taken again at this point, so this refusal comes from the range and
    // not from a free channel.
    EXPECT_EXIT(ruvo_hal_dma_get_gpdma_interrupt_id(12), crashes(), "ruvo_check failed");
    EXPECT_EXIT(ruvo_hal_dma_get_gpdma_interrupt_id(16), crashes(), "ruvo_check failed");
    for (uint32_t ch = 0; ch < 12; ch++)
        ruvo_hal_dma_free_gpdma_channel(ch);
}

TEST(DmaChannels, AllocationResetsTheChannelRegisters) {
    uint32_t channel;
    ASSERT_TRUE(ruvo_hal_dma_allocate_gpdma_channel(&channel));
    ASSERT_EQ(channel, 11u);
    // The channel is freed before its register is dirtied, so the clean value read below has to
    // come from the next allocation. Allocation starts from the top, which is why channel 11
    // returns both times.
    ruvo_hal_dma_free_gpdma_channel(11);
    WRITE_REG(GPDMA1_Channel(11)->CSAR, 0x1234);
    ASSERT_TRUE(ruvo_hal_dma_allocate_gpdma_channel(&channel));
    EXPECT_EQ(channel, 11u);
    EXPECT_EQ(READ_REG(GPDMA1_Channel(11)->CSAR), 0u);
    ruvo_hal_dma_free_gpdma_channel(11);
}

void nothing(void*) {}

TEST(InterruptSlots, InstallingTwiceStopsTheSystemAndRemovingFreesTheSlot) {
    ruvo_hal_interrupt_set_isr_ex(
        RuvoHalInterruptIdUsart1, RuvoHalInterruptPriorityNormal, nothing, nullptr
    );
    EXPECT_TRUE(NVIC_GetEnableIRQ(USART1_IRQn));
    EXPECT_EXIT(
        ruvo_hal_interrupt_set_isr_ex(
            RuvoHalInterruptIdUsart1, RuvoHalInterruptPriorityNormal, nothing, nullptr
        ),
        crashes(),
        "ruvo_check failed"
    );
    // A null handler removes the entry and disables the interrupt in the controller. Installing
    // again right after would stop the system if the slot were still taken.
    ruvo_hal_interrupt_set_isr_ex(
        RuvoHalInterruptIdUsart1, RuvoHalInterruptPriorityNormal, nullptr, nullptr
    );
    EXPECT_FALSE(NVIC_GetEnableIRQ(USART1_IRQn));
    ruvo_hal_interrupt_set_isr_ex(
        RuvoHalInterruptIdUsart1, RuvoHalInterruptPriorityNormal, nothing, nullptr
    );
    ruvo_hal_interrupt_set_isr_ex(
        RuvoHalInterruptIdUsart1, RuvoHalInterruptPriorityNormal, nullptr, nullptr
    );
    EXPECT_EXIT(
        ruvo_hal_interrupt_set_isr_ex(
            (RuvoHalInterruptId)38, RuvoHalInterruptPriorityNormal, nothing, nullptr
        ),
        crashes(),
        "ruvo_check failed"
    );
}

struct PriorityCase {
    int priority;
    int preemption; /* -1: refused */
};

// The controller level is 10 minus the priority, so -3 gives 13 and 3 gives 7. Accepted are -3 to
// 3, and 6, which gives 4. The formula would yield levels for 4, 5 and -4 as well, but those must
// be refused.
TEST(InterruptSlots, PriorityScaleMapsToTheControllerLevels) {
    const PriorityCase cases[] = {
        {-3, 13},
        {-2, 12},
        {-1, 11},
        {0, 10},
        {1, 9},
        {2, 8},
        {3, 7},
        {6, 4},
        {4, -1},
        {5, -1},
        {-4, -1}};
    for (const PriorityCase& c : cases) {
        SCOPED_TRACE(c.priority);
        const auto priority = (RuvoHalInterruptPriority)c.priority;
        if (c.preemption < 0) {
            // The refused install happens in a child process, so the slot stays empty here and
            // needs no removal before the next case.
            EXPECT_EXIT(
                ruvo_hal_interrupt_set_isr_ex(RuvoHalInterruptIdUart4, priority, nothing, nullptr),
                crashes(),
                "ruvo_check failed"
            );
            continue;
        }
        ruvo_hal_interrupt_set_isr_ex(RuvoHalInterruptIdUart4, priority, nothing, nullptr);
        EXPECT_EQ(NVIC_GetPriority(UART4_IRQn), (uint32_t)c.preemption);
        // Empties the slot, since the next case installs into the same one and an occupied slot
        // stops the system.
        ruvo_hal_interrupt_set_isr_ex(RuvoHalInterruptIdUart4, priority, nullptr, nullptr);
    }
}

TEST(InterruptSlots, BeforeTheKernelRunsTheDefaultPriorityIsKamiSama) {
    ruvo_hal_interrupt_set_isr(RuvoHalInterruptIdUart5, nothing, nullptr);
    // The same level 4 that priority 6 gives in the table above.
    EXPECT_EQ(NVIC_GetPriority(UART5_IRQn), 4u);
    ruvo_hal_interrupt_set_isr(RuvoHalInterruptIdUart5, nullptr, nullptr);
}

// Written by the handler in interrupt context and read by the test once the controller is idle,
// hence atomics.
std::atomic<void*> seen_context{nullptr};
std::atomic<bool> seen_in_isr{false};

void record(void* context) {
    seen_in_isr = xPortIsInsideInterrupt() == pdTRUE;
    seen_context = context;
}

TEST(InterruptSlots, TheVectorCallsTheSlotsHandlerWithItsContext) {
    // Only its address matters: a pointer that nothing else would pass, which proves that the
    // context reaches the handler unchanged.
    static int token;
    ruvo_hal_interrupt_set_isr_ex(
        RuvoHalInterruptIdLPTIM3, RuvoHalInterruptPriorityHigh, record, &token
    );
    sim_nvic_pulse(LPTIM3_IRQn);
    ASSERT_TRUE(sim_nvic_wait_idle(2000));
    EXPECT_EQ(seen_context.load(), &token);
    EXPECT_TRUE(seen_in_isr);
    ruvo_hal_interrupt_set_isr_ex(
        RuvoHalInterruptIdLPTIM3, RuvoHalInterruptPriorityHigh, nullptr, nullptr
    );
}

// Enabling the interrupt straight in the controller goes around the slot installer, so the vector
// finds no handler. The wait keeps the child alive until the interrupt has been taken.
TEST(InterruptSlots, AnInterruptOnAnEmptySlotStopsTheSystemFromTheIsr) {
    EXPECT_EXIT(
        {
            NVIC_EnableIRQ(USART2_IRQn);
            sim_nvic_pulse(USART2_IRQn);
            sim_nvic_wait_idle(5000);
        },
        crashes(),
        "\\[ISR USART2\\] ruvo_check failed"
    );
}

struct NameCase {
    uint8_t exception;
    const char* name;
};

// The argument is the exception number, which is 16 plus the interrupt number: USART1 is interrupt
// 61, so 77. Numbers with no name, such as 7, 13 and the one after the last vector, 157, give null
// and not an empty string.
TEST(InterruptNames, SystemExceptionsAndTheChipsVectors) {
    const NameCase cases[] = {
        {1, nullptr},
        {2, "NMI"},
        {3, "HardFault"},
        {4, "MemMgmt"},
        {5, "BusFault"},
        {6, "UsageFault"},
        {7, nullptr},
        {11, "SVC"},
        {12, "DebugMon"},
        {13, nullptr},
        {14, "PendSV"},
        {15, "SysTick"},
        {16, "WWDG"},
        {16 + 61, "USART1"},
        {16 + 78, "SDMMC1"},
        {16 + 126, "USART6"},
        {16 + 140, "JPEG"},
        {16 + 141, nullptr}};
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.exception);
        const char* name = ruvo_hal_interrupt_get_name(c.exception);
        if (c.name)
            EXPECT_STREQ(name, c.name);
        else
            EXPECT_EQ(name, nullptr);
    }
    EXPECT_EQ(ruvo_hal_interrupt_get_time_in_isr_total(), 0u);
}

TEST(Mpu, TheNullGuardCoversTheFirstMegabyteWithoutAccess) {
    ruvo_hal_mpu_init();
    uint32_t rbar, rlar;
    sim_mpu_get_region(RuvoHalMpuRegionNULL, &rbar, &rlar);
    // The address bits are zero, so the region starts at address 0.
    EXPECT_EQ(rbar, (2u << MPU_RBAR_AP_Pos) | MPU_RBAR_XN_Msk);
    // The limit names the region's last 32-byte block: 0xFFFE0 plus 31 is 0xFFFFF, the end of the
    // first megabyte.
    EXPECT_EQ(rlar, 0xFFFE0u | MPU_RLAR_EN_Msk);
    EXPECT_TRUE(sim_mpu_enabled());
    // PRIVDEFENA keeps the default memory map for privileged code outside the regions; without it,
    // access to any address not covered by a region would fault.
    EXPECT_EQ(READ_REG(MPU->CTRL), MPU_CTRL_PRIVDEFENA_Msk | MPU_CTRL_ENABLE_Msk);
}

struct GuardCase {
    uint32_t stack;
    uint32_t guard;
};

// The guard is rounded up so that it stays inside the stack: a base of 0x20001010 gives 0x20001040
// and leaves 48 bytes below it, while a base that is already a multiple of 64 is used as it is.
TEST(Mpu, TheStackGuardSitsAtTheNextMultipleOf64) {
    const GuardCase cases[] = {
        {0x20001010, 0x20001040}, {0x20001040, 0x20001040}, {0x20001041, 0x20001080}};
    for (const GuardCase& c : cases) {
        SCOPED_TRACE(c.stack);
        ruvo_hal_mpu_set_stack_protection((uint32_t*)(uintptr_t)c.stack);
        uint32_t rbar, rlar;
        sim_mpu_get_region(RuvoHalMpuRegionStack, &rbar, &rlar);
        EXPECT_EQ(rbar, c.guard | (3u << MPU_RBAR_AP_Pos));
        EXPECT_EQ(rlar, c.guard | MPU_RLAR_EN_Msk) << "32 bytes: the limit is the base block";
    }
    // The base must be a multiple of 32, and 0x20000010 is off by 16. The next case has a good
    // base but a size of 48, which is no whole number of blocks.
    EXPECT_EXIT(
        ruvo_hal_mpu_protect_read_only(RuvoHalMpuRegionStack, 0x20000010, 32),
        crashes(),
        "ruvo_check failed"
    );
    EXPECT_EXIT(
        ruvo_hal_mpu_protect_no_access(RuvoHalMpuRegionStack, 0x20000000, 48),
        crashes(),
        "ruvo_check failed"
    );
}

void write_to(uintptr_t address) {
    // The outer volatile hides the address from the compiler, so it cannot reason about a store to
    // a constant near null; the inner one keeps the store itself from being dropped.
    volatile uint32_t* volatile target = (volatile uint32_t*)address;
    *target = 1;
}

TEST(Faults, AWriteThroughANullPointerReportsANullDereference) {
    EXPECT_EXIT(
        {
            ruvo_hal_mpu_init();
            ruvo_hal_interrupt_init();
            write_to(0x10);
        },
        crashes(),
        "Mem fault:\r\n - data access violation\r\n -- at 0x00000010\r\n -- NULL pointer "
        "dereference\033\\[0m\r\n.*MemManage"
    );
}

TEST(Faults, AWriteIntoAGuardReportsAnMpuFault) {
    // A page mapped without any access plays the guard. MAP_32BIT places it low enough for its
    // address to fit the chip's 32-bit addresses.
    EXPECT_EXIT(
        {
            ruvo_hal_mpu_init();
            ruvo_hal_interrupt_init();
            void* guard =
                mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
            write_to((uintptr_t)guard);
        },
        crashes(),
        " -- MPU fault, possibly stack overflow.*MemManage"
    );
}

// Volatile, so the compiler has to reload it at each level and cannot assume that the recursion
// has no end. The value is far out of reach, so the stack runs out first.
volatile uintptr_t recursion_limit = UINTPTR_MAX;

int32_t recurse(void* depth) {
    volatile char frame[512];
    frame[0] = (char)(uintptr_t)depth;
    if ((uintptr_t)depth == recursion_limit)
        return 0;
    // Adding frame[0] after the call keeps this from becoming a tail call, which would reuse one
    // frame. With 512 bytes per level, a 1024-byte stack is gone within a few calls.
    return recurse((void*)((uintptr_t)depth + 1)) + frame[0];
}

TEST(Faults, AThreadThatRunsOffItsStackStillReports) {
    // ruvo_init starts the log afresh, so the handler must be attached again after it or the
    // report would not reach stderr. The main thread then only pauses, leaving it to the new
    // thread to end the process.
    EXPECT_EXIT(
        {
            host_time_configure(HostTimeModeManual, 1);
            ruvo_init();
            hal_test::attach_log();
            ruvo_hal_mpu_init();
            ruvo_hal_interrupt_init();
            RuvoThread* thread = ruvo_thread_alloc_ex("Deep", 1024, recurse, nullptr);
            ruvo_thread_start(thread);
            host_kernel_start_scheduler_async();
            for (;;)
                pause();
        },
        crashes(),
        "possibly stack overflow.*MemManage"
    );
}

// The same write to 0x10 that is reported as a null dereference under MemManage while the MPU is
// on.
TEST(Faults, WithoutTheMpuAFaultIsAHardFault) {
    EXPECT_EXIT(
        {
            ruvo_hal_mpu_disable();
            /* The bridge is installed once the MPU has been on. */
            ruvo_hal_mpu_init();
            ruvo_hal_mpu_disable();
            write_to(0x10);
        },
        crashes(),
        "HardFault"
    );
}

// A code of its own, so a reset can be told from a crash report, which exits with 70, and from the
// plain 0 used below when no reset came.
void reset_ends_with_44(void) {
    _exit(44);
}

/* The handlers' log records come from interrupt context, where the core's log drops formatted
 * records; the tests watch the reset and the clock-security state instead. */
TEST(ClockSecurity, AnHseFailureResets) {
    // If the failure causes no reset, the child goes on to _exit(0) and the expected 44 is missed.
    EXPECT_EXIT(
        {
            sim_reset_set_handler(reset_ends_with_44);
            sim_rcc_inject_hse_css();
            sim_nvic_wait_idle(5000);
            _exit(0);
        },
        testing::ExitedWithCode(44),
        ""
    );
}

TEST(ClockSecurity, AnLseFailureResetsUnlessTheCrystalStillRuns) {
    // Two failures in one child. The first, with the crystal still running, must return to the
    // code and leave security on, which the printed line proves. Only the second may reset; a
    // reset on the first would also exit with 44, but without that line.
    EXPECT_EXIT(
        {
            sim_reset_set_handler(reset_ends_with_44);
            ruvo_hal_interrupt_init();
            SET_BIT(RCC->BDCR, RCC_BDCR_LSEON | RCC_BDCR_LSECSSON);
            sim_rcc_inject_lse_css(true);
            sim_nvic_wait_idle(5000);
            fprintf(
                stderr,
                "still running, security %s\n",
                READ_BIT(RCC->BDCR, RCC_BDCR_LSECSSON) ? "on" : "off"
            );
            sim_rcc_inject_lse_css(false);
            sim_nvic_wait_idle(5000);
            _exit(0);
        },
        testing::ExitedWithCode(44),
        "still running, security on"
    );
}

} // namespace
