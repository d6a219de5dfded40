/*
 * Routes STM32U5 peripheral interrupts to handlers installed at run time, and turns core faults
 * and clock failures into a log report followed by a crash or reset. A slot id indexes both the
 * interrupt-number table, used to program the NVIC, and the handler table, read by the vector when
 * the interrupt fires. The vectors bear the C names the startup vector table expects and pass
 * fixed ids, so enum, number table and vectors must agree. The fault handlers bypass the slots and
 * rely on init to give them separate faults.
 */
#include "ruvo_hal_interrupt.h"

#include "ruvo_hal_cortex.h"

#include <check.h>
#include <kernel.h>
#include <log.h>

#include <stm32u5xx.h>

#define TAG "RuvoHalInterrupt"

// A slot's level is this base minus its priority value: Lowest (-3) gives 13, Normal (0) gives 10,
// KamiSama (6) gives 4. Slots thus stay between tamper at 0 and PendSV at 15.
#define PRIORITY_BASE         10
#define PRIORITY_TAMPER       0
#define PRIORITY_LOWEST_LEVEL 15
#define COLOR_RED             "\033[0;31m"
#define COLOR_RESET           "\033[0m"
// Last address of the first 1 MiB. Keep it in step with the null region's size in the MPU code, or
// memory faults get the wrong explanation.
#define NULL_REGION_END       0xFFFFFUL

// Indexed directly by slot id, so the order must follow the enum. An id added there without an
// entry here would read 0, which passes the sign check in ruvo_hal_interrupt_set_isr_ex but is the
// window watchdog's number.
const int16_t ruvo_hal_interrupt_irqn[RuvoHalInterruptIdMax] = {
    SDMMC1_IRQn,
    GPDMA1_Channel0_IRQn,
    GPDMA1_Channel1_IRQn,
    GPDMA1_Channel2_IRQn,
    GPDMA1_Channel3_IRQn,
    GPDMA1_Channel4_IRQn,
    GPDMA1_Channel5_IRQn,
    GPDMA1_Channel6_IRQn,
    GPDMA1_Channel7_IRQn,
    GPDMA1_Channel8_IRQn,
    GPDMA1_Channel9_IRQn,
    GPDMA1_Channel10_IRQn,
    GPDMA1_Channel11_IRQn,
    GPDMA1_Channel12_IRQn,
    GPDMA1_Channel13_IRQn,
    GPDMA1_Channel14_IRQn,
    GPDMA1_Channel15_IRQn,
    LPDMA1_Channel0_IRQn,
    LPDMA1_Channel1_IRQn,
    LPDMA1_Channel2_IRQn,
    LPDMA1_Channel3_IRQn,
    DMA2D_IRQn,
    -1, /* GPU2D: not on this chip */
    -1, /* GPU2D error: not on this chip */
    USART1_IRQn,
    USART2_IRQn,
    USART3_IRQn,
    USART6_IRQn,
    UART4_IRQn,
    UART5_IRQn,
    RCC_IRQn,
    LPUART1_IRQn,
    LPTIM1_IRQn,
    LPTIM2_IRQn,
    LPTIM3_IRQn,
    LPTIM4_IRQn,
    UCPD1_IRQn,
    OTG_HS_IRQn,
};

// Starts zeroed, and a null isr marks an empty slot. Only ruvo_hal_interrupt_set_isr_ex writes it;
// the vectors read it through interrupt_call.
static RuvoHalInterruptISRPair ruvo_hal_interrupt_isr[RuvoHalInterruptIdMax];

/* Names of the chip's interrupts by number, as its vector table gives them. */
static const char* const interrupt_names[] = {
    "WWDG",
    "PVD_PVM",
    "RTC",
    "RTC_S",
    "TAMP",
    "RAMCFG",
    "FLASH",
    "FLASH_S",
    "GTZC",
    "RCC",
    "RCC_S",
    "EXTI0",
    "EXTI1",
    "EXTI2",
    "EXTI3",
    "EXTI4",
    "EXTI5",
    "EXTI6",
    "EXTI7",
    "EXTI8",
    "EXTI9",
    "EXTI10",
    "EXTI11",
    "EXTI12",
    "EXTI13",
    "EXTI14",
    "EXTI15",
    "IWDG",
    "SAES",
    "GPDMA1_Channel0",
    "GPDMA1_Channel1",
    "GPDMA1_Channel2",
    "GPDMA1_Channel3",
    "GPDMA1_Channel4",
    "GPDMA1_Channel5",
    "GPDMA1_Channel6",
    "GPDMA1_Channel7",
    "ADC1",
    "DAC1",
    "FDCAN1_IT0",
    "FDCAN1_IT1",
    "TIM1_BRK",
    "TIM1_UP",
    "TIM1_TRG_COM",
    "TIM1_CC",
    "TIM2",
    "TIM3",
    "TIM4",
    "TIM5",
    "TIM6",
    "TIM7",
    "TIM8_BRK",
    "TIM8_UP",
    "TIM8_TRG_COM",
    "TIM8_CC",
    "I2C1_EV",
    "I2C1_ER",
    "I2C2_EV",
    "I2C2_ER",
    "SPI1",
    "SPI2",
    "USART1",
    "USART2",
    "USART3",
    "UART4",
    "UART5",
    "LPUART1",
    "LPTIM1",
    "LPTIM2",
    "TIM15",
    "TIM16",
    "TIM17",
    "COMP",
    "OTG_HS",
    "CRS",
    "FMC",
    "OCTOSPI1",
    "PWR_S3WU",
    "SDMMC1",
    "SDMMC2",
    "GPDMA1_Channel8",
    "GPDMA1_Channel9",
    "GPDMA1_Channel10",
    "GPDMA1_Channel11",
    "GPDMA1_Channel12",
    "GPDMA1_Channel13",
    "GPDMA1_Channel14",
    "GPDMA1_Channel15",
    "I2C3_EV",
    "I2C3_ER",
    "SAI1",
    "SAI2",
    "TSC",
    "AES",
    "RNG",
    "FPU",
    "HASH",
    "PKA",
    "LPTIM3",
    "SPI3",
    "I2C4_ER",
    "I2C4_EV",
    "MDF1_FLT0",
    "MDF1_FLT1",
    "MDF1_FLT2",
    "MDF1_FLT3",
    "UCPD1",
    "ICACHE",
    "OTFDEC1",
    "OTFDEC2",
    "LPTIM4",
    "DCACHE1",
    "ADF1_FLT0",
    "ADC4",
    "LPDMA1_Channel0",
    "LPDMA1_Channel1",
    "LPDMA1_Channel2",
    "LPDMA1_Channel3",
    "DMA2D",
    "DCMI_PSSI",
    "OCTOSPI2",
    "MDF1_FLT4",
    "MDF1_FLT5",
    "CORDIC",
    "FMAC",
    "LSECSSD",
    "USART6",
    "I2C5_ER",
    "I2C5_EV",
    "I2C6_ER",
    "I2C6_EV",
    "HSPI1",
    "GPU2D",
    "GPU2D_ER",
    "GFXMMU",
    "LTDC",
    "LTDC_ER",
    "DSI",
    "DCACHE2",
    "GFXTIM",
    "JPEG",
};

// Accepts -3 to 3 and 6, so 4 and 5 are refused. The bound also keeps PRIORITY_BASE minus the
// value from going negative before its cast to unsigned.
static bool priority_valid(RuvoHalInterruptPriority priority) {
    return (priority >= RuvoHalInterruptPriorityLowest &&
            priority <= RuvoHalInterruptPriorityHighest) ||
           priority == RuvoHalInterruptPriorityKamiSama;
}

void ruvo_hal_interrupt_init(void) {
    NVIC_SetPriority(TAMP_IRQn, PRIORITY_TAMPER);
    NVIC_EnableIRQ(TAMP_IRQn);
    // FreeRTOS switches tasks in PendSV; at the lowest level a switch waits until more urgent
    // handlers have finished.
    NVIC_SetPriority(PendSV_IRQn, PRIORITY_LOWEST_LEVEL);
    /* Every FPU exception source masked: the interrupt is on but never fires. */
    CLEAR_BIT(SYSCFG->FPUIMR, SYSCFG_FPUIMR_FPU_IE);
    NVIC_SetPriority(FPU_IRQn, PRIORITY_LOWEST_LEVEL);
    NVIC_EnableIRQ(FPU_IRQn);
    // Without these bits, usage, bus and memory faults escalate to HardFault, whose handler prints
    // no cause.
    SET_BIT(
        SCB->SHCSR,
        SCB_SHCSR_USGFAULTENA_Msk | SCB_SHCSR_BUSFAULTENA_Msk | SCB_SHCSR_MEMFAULTENA_Msk
    );
    RUVO_LOG_I(TAG, "Init OK");
}

// Installing writes the pair first and enables the interrupt last; removing disables it first and
// empties the slot last. Either way an enabled interrupt finds a handler. The priority must be
// valid even for a removal, which does not use it.
void ruvo_hal_interrupt_set_isr_ex(
    RuvoHalInterruptId index, RuvoHalInterruptPriority priority, RuvoHalInterruptISR isr, void* ctx
) {
    ruvo_check(index < RuvoHalInterruptIdMax);
    ruvo_check(priority_valid(priority));
    const int16_t irqn = ruvo_hal_interrupt_irqn[index];
    // Stops the two GPU2D slots. In CMSIS -1 is SysTick, so letting it through would change the
    // tick's priority.
    ruvo_check(irqn >= 0);
    if (isr) {
        /* A slot is never overwritten: it must be emptied first. */
        ruvo_check(ruvo_hal_interrupt_isr[index].isr == NULL);
    } else {
        // Must come before the slot is emptied: an interrupt taken afterwards would fail the check
        // in interrupt_call.
        NVIC_DisableIRQ(irqn);
        NVIC_ClearPendingIRQ(irqn);
    }
    ruvo_hal_interrupt_isr[index].isr = isr;
    ruvo_hal_interrupt_isr[index].context = ctx;
    /* The vector never sees half a pair. */
    __DMB();
    if (isr) {
        // Drops a request latched before the install, so the new handler does not start with a
        // stale event.
        NVIC_ClearPendingIRQ(irqn);
        NVIC_SetPriority(
            irqn,
            NVIC_EncodePriority(NVIC_GetPriorityGrouping(), (uint32_t)(PRIORITY_BASE - priority), 0)
        );
        NVIC_EnableIRQ(irqn);
    }
}

// The level is fixed at install time: a handler installed before the kernel starts keeps level 4
// afterwards, while a later one gets 10. To change it, remove the handler and install it again.
void ruvo_hal_interrupt_set_isr(RuvoHalInterruptId index, RuvoHalInterruptISR isr, void* ctx) {
    ruvo_hal_interrupt_set_isr_ex(
        index,
        ruvo_kernel_is_running() ? RuvoHalInterruptPriorityNormal
                                 : RuvoHalInterruptPriorityKamiSama,
        isr,
        ctx
    );
}

const char* ruvo_hal_interrupt_get_name(uint8_t exception) {
    switch (exception) {
    case 2:
        return "NMI";
    case 3:
        return "HardFault";
    case 4:
        return "MemMgmt";
    case 5:
        return "BusFault";
    case 6:
        return "UsageFault";
    case 11:
        return "SVC";
    case 12:
        return "DebugMon";
    case 14:
        return "PendSV";
    case 15:
        return "SysTick";
    default:
        break;
    }
    // Peripheral interrupts start at exception 16: exception 94 gives index 78, "SDMMC1". Below 16
    // the subtraction wraps, hence the separate lower bound; unnamed core exceptions such as 0 or
    // 7 end in null.
    const uint32_t irq = (uint32_t)exception - 16;
    if (exception >= 16 && irq < sizeof(interrupt_names) / sizeof(interrupt_names[0]))
        return interrupt_names[irq];
    return NULL;
}

// The result can go straight to ruvo_hal_interrupt_get_name, except that 0, thread mode, has no
// name.
uint8_t ruvo_hal_interrupt_get_current_exception(void) {
    return (uint8_t)__get_IPSR();
}

// Time spent in handlers is not measured, so the total is constant.
uint32_t ruvo_hal_interrupt_get_time_in_isr_total(void) {
    return 0;
}

// Works on a copy of the pair, so a handler may empty its own slot while it runs. An interrupt
// enabled with no handler installed stops the system here.
static void interrupt_call(RuvoHalInterruptId index) {
    const RuvoHalInterruptISRPair pair = ruvo_hal_interrupt_isr[index];
    ruvo_check(pair.isr);
    pair.isr(pair.context);
}

/* ---- fault reports: the unformatted log output, safe without the log lock ---- */

static void fault_put_address(uint32_t address) {
    char text[9];
    // Fills the digits from the right, lowest four bits first, and pads with zeros: 0x1F becomes
    // "0000001f".
    for (int i = 7; i >= 0; i--) {
        text[i] = "0123456789abcdef"[address & 0xFU];
        address >>= 4;
    }
    text[8] = 0;
    ruvo_log_puts(" -- at 0x");
    ruvo_log_puts(text);
    ruvo_log_puts("\r\n");
}

// Several status bits can be set at once, so each cause is tested on its own and gets its own
// line.
static void fault_cause(uint32_t cfsr, uint32_t bit, const char* text) {
    if (cfsr & bit) {
        ruvo_log_puts(text);
        ruvo_log_puts("\r\n");
    }
}

extern "C" {

// The clock security system raises an NMI when the HSE crystal clock fails. The flag is cleared
// first because it would otherwise keep the NMI pending. An NMI with the flag clear just returns.
void NMI_Handler(void) {
    if (READ_BIT(RCC->CIFR, RCC_CIFR_HSECSSF)) {
        WRITE_REG(RCC->CICR, RCC_CICR_HSECSSC);
        RUVO_LOG_E(TAG, "HSE CSS fired: resetting system");
        ruvo_hal_cortex_system_reset();
    }
}

// Handles the clock security system's report of a failed LSE clock. Detection is switched off
// before the ready bit is read, and armed again only if the LSE still runs; otherwise the system
// resets.
void TAMP_IRQHandler(void) {
    if (READ_BIT(RCC->BDCR, RCC_BDCR_LSECSSD)) {
        CLEAR_BIT(RCC->BDCR, RCC_BDCR_LSECSSON);
        if (!READ_BIT(RCC->BDCR, RCC_BDCR_LSERDY)) {
            RUVO_LOG_E(TAG, "LSE CSS fired: resetting system");
            ruvo_hal_cortex_system_reset();
        }
        RUVO_LOG_E(TAG, "LSE CSS fired: but LSE is alive");
        SET_BIT(RCC->BDCR, RCC_BDCR_LSECSSON);
    }
}

// Also receives faults that cannot be taken at their own level, such as one raised inside another
// fault handler.
void HardFault_Handler(void) {
    ruvo_crash("HardFault");
}

void MemManage_Handler(void) {
    const uint32_t cfsr = READ_REG(SCB->CFSR);
    ruvo_log_puts("\r\n" COLOR_RED "Mem fault:\r\n");
    fault_cause(cfsr, SCB_CFSR_MLSPERR_Msk, " - lazy stacking for exception entry");
    fault_cause(cfsr, SCB_CFSR_MSTKERR_Msk, " - stacking for exception entry");
    fault_cause(cfsr, SCB_CFSR_MUNSTKERR_Msk, " - unstacking for exception return");
    fault_cause(cfsr, SCB_CFSR_DACCVIOL_Msk, " - data access violation");
    fault_cause(cfsr, SCB_CFSR_IACCVIOL_Msk, " - instruction access violation");
    // MMFAR holds the faulting address only while this bit is set. A write to address 8 is
    // reported as a null pointer; one above the first 1 MiB, such as into the stack guard, as a
    // possible overflow.
    if (cfsr & SCB_CFSR_MMARVALID_Msk) {
        const uint32_t address = READ_REG(SCB->MMFAR);
        fault_put_address(address);
        ruvo_log_puts(
            address > NULL_REGION_END ? " -- MPU fault, possibly stack overflow"
                                      : " -- NULL pointer dereference"
        );
    }
    ruvo_log_puts(COLOR_RESET "\r\n");
    ruvo_crash("MemManage");
}

void BusFault_Handler(void) {
    const uint32_t cfsr = READ_REG(SCB->CFSR);
    ruvo_log_puts("\r\n" COLOR_RED "Bus fault:\r\n");
    fault_cause(cfsr, SCB_CFSR_LSPERR_Msk, " - lazy stacking for exception entry");
    fault_cause(cfsr, SCB_CFSR_STKERR_Msk, " - stacking for exception entry");
    fault_cause(cfsr, SCB_CFSR_UNSTKERR_Msk, " - unstacking for exception return");
    // An imprecise error arrives after the core has moved on, so it supplies no address; a precise
    // one does, through BFAR.
    fault_cause(cfsr, SCB_CFSR_IMPRECISERR_Msk, " - imprecise data access");
    fault_cause(cfsr, SCB_CFSR_PRECISERR_Msk, " - precise data access");
    fault_cause(cfsr, SCB_CFSR_IBUSERR_Msk, " - instruction");
    if (cfsr & SCB_CFSR_BFARVALID_Msk) {
        const uint32_t address = READ_REG(SCB->BFAR);
        fault_put_address(address);
        // Only address 0 itself counts as null here, unlike the 1 MiB range in MemManage_Handler;
        // other addresses are printed without a guess.
        if (address == 0)
            ruvo_log_puts(" -- NULL pointer dereference");
    }
    ruvo_log_puts(COLOR_RESET "\r\n");
    ruvo_crash("BusFault");
}

// Usage faults have no address register, so the causes are the whole report. Division by zero
// appears only if the core's trap for it is on; otherwise the divide yields 0.
void UsageFault_Handler(void) {
    const uint32_t cfsr = READ_REG(SCB->CFSR);
    ruvo_log_puts("\r\n" COLOR_RED "Usage fault\r\n");
    fault_cause(cfsr, SCB_CFSR_DIVBYZERO_Msk, " - division by zero");
    fault_cause(cfsr, SCB_CFSR_UNALIGNED_Msk, " - unaligned access");
    // Raised by the core's stack limit registers, separately from the MPU guard that ends in
    // MemManage_Handler.
    fault_cause(cfsr, SCB_CFSR_STKOF_Msk, " - stack overflow");
    fault_cause(cfsr, SCB_CFSR_NOCP_Msk, " - no coprocessor");
    fault_cause(cfsr, SCB_CFSR_INVPC_Msk, " - invalid PC");
    fault_cause(cfsr, SCB_CFSR_INVSTATE_Msk, " - invalid state");
    fault_cause(cfsr, SCB_CFSR_UNDEFINSTR_Msk, " - undefined instruction");
    ruvo_log_puts(COLOR_RESET "\r\n");
    ruvo_crash("UsageFault");
}

// Init masks the FPU sources, so arriving here is unexpected and treated as fatal.
void FPU_IRQHandler(void) {
    ruvo_crash("FpuFault");
}

void DebugMon_Handler(void) {}

/* ---- vectors that dispatch through the slots ---- */
void SDMMC1_IRQHandler(void) {
    // The id must name the slot whose entry in ruvo_hal_interrupt_irqn is this vector's interrupt;
    // a mismatch would run another driver's handler or stop on an empty slot.
    interrupt_call(RuvoHalInterruptIdSdMmc1);
}

void GPDMA1_Channel0_IRQHandler(void) {
    interrupt_call(RuvoHalInterruptIdGPDMA1Channel0);
}

void GPDMA1_Channel1_IRQHandler(void) {
    interrupt_call(RuvoHalInterruptIdGPDMA1Channel1);
}

void GPDMA1_Channel2_IRQHandler(void) {
    interrupt_call(RuvoHalInterruptIdGPDMA1Channel2);
}

void GPDMA1_Channel3_IRQHandler(void) {
    interrupt_call(RuvoHalInterruptIdGPDMA1Channel3);
}

void GPDMA1_Channel4_IRQHandler(void) {
    interrupt_call(RuvoHalInterruptIdGPDMA1Channel4);
}

void GPDMA1_Channel5_IRQHandler(void) {
    interrupt_call(RuvoHalInterruptIdGPDMA1Channel5);
}

void GPDMA1_Channel6_IRQHandler(void) {
    interrupt_call(RuvoHalInterruptIdGPDMA1Channel6);
}

void GPDMA1_Channel7_IRQHandler(void) {
    interrupt_call(RuvoHalInterruptIdGPDMA1Channel7);
}

// Channels 8 to 15 continue the slot ids but not the interrupt numbers: channel 7 is 36, channel 8
// is 80. The number table bridges the gap.
void GPDMA1_Channel8_IRQHandler(void) {
    interrupt_call(RuvoHalInterruptIdGPDMA1Channel8);
}

void GPDMA1_Channel9_IRQHandler(void) {
    interrupt_call(RuvoHalInterruptIdGPDMA1Channel9);
}

void GPDMA1_Channel10_IRQHandler(void) {
    interrupt_call(RuvoHalInterruptIdGPDMA1Channel10);
}

void GPDMA1_Channel11_IRQHandler(void) {
    interrupt_call(RuvoHalInterruptIdGPDMA1Channel11);
}

void GPDMA1_Channel12_IRQHandler(void) {
    interrupt_call(RuvoHalInterruptIdGPDMA1Channel12);
}

void GPDMA1_Channel13_IRQHandler(void) {
    interrupt_call(RuvoHalInterruptIdGPDMA1Channel13);
}

void GPDMA1_Channel14_IRQHandler(void) {
    interrupt_call(RuvoHalInterruptIdGPDMA1Channel14);
}

void GPDMA1_Channel15_IRQHandler(void) {
    interrupt_call(RuvoHalInterruptIdGPDMA1Channel15);
}

void LPDMA1_Channel0_IRQHandler(void) {
    interrupt_call(RuvoHalInterruptIdLPDMA1Channel0);
}

void LPDMA1_Channel1_IRQHandler(void) {
    interrupt_call(RuvoHalInterruptIdLPDMA1Channel1);
}

void LPDMA1_Channel2_IRQHandler(void) {
    interrupt_call(RuvoHalInterruptIdLPDMA1Channel2);
}

void LPDMA1_Channel3_IRQHandler(void) {
    interrupt_call(RuvoHalInterruptIdLPDMA1Channel3);
}

// The two GPU2D slots that follow this one have no vector, since they can never be filled.
void DMA2D_IRQHandler(void) {
    interrupt_call(RuvoHalInterruptIdDMA2D);
}

void USART1_IRQHandler(void) {
    interrupt_call(RuvoHalInterruptIdUsart1);
}

void USART2_IRQHandler(void) {
    interrupt_call(RuvoHalInterruptIdUsart2);
}

void USART3_IRQHandler(void) {
    interrupt_call(RuvoHalInterruptIdUsart3);
}

void USART6_IRQHandler(void) {
    interrupt_call(RuvoHalInterruptIdUsart6);
}

void UART4_IRQHandler(void) {
    interrupt_call(RuvoHalInterruptIdUart4);
}

void UART5_IRQHandler(void) {
    interrupt_call(RuvoHalInterruptIdUart5);
}

void LPUART1_IRQHandler(void) {
    interrupt_call(RuvoHalInterruptIdLPUART1);
}

// HSE and LSE failures do not pass through this slot; NMI_Handler and TAMP_IRQHandler deal with
// them.
void RCC_IRQHandler(void) {
    interrupt_call(RuvoHalInterruptIdRcc);
}

void LPTIM1_IRQHandler(void) {
    interrupt_call(RuvoHalInterruptIdLPTIM1);
}

void LPTIM2_IRQHandler(void) {
    interrupt_call(RuvoHalInterruptIdLPTIM2);
}

void LPTIM3_IRQHandler(void) {
    interrupt_call(RuvoHalInterruptIdLPTIM3);
}

void LPTIM4_IRQHandler(void) {
    interrupt_call(RuvoHalInterruptIdLPTIM4);
}

void UCPD1_IRQHandler(void) {
    interrupt_call(RuvoHalInterruptIdUCPD1);
}

// The USB slot carries a different name from its vector; the number table pairs it with
// OTG_HS_IRQn.
void OTG_HS_IRQHandler(void) {
    interrupt_call(RuvoHalInterruptIdUSBHS);
}

} // extern "C"
