#pragma once

/* Interrupt slots filled and emptied by drivers at run time, their priority scale, the names of
 * exceptions, and the fault and clock-failure handlers. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    RuvoHalInterruptIdSdMmc1 = 0,
    RuvoHalInterruptIdGPDMA1Channel0,
    RuvoHalInterruptIdGPDMA1Channel1,
    RuvoHalInterruptIdGPDMA1Channel2,
    RuvoHalInterruptIdGPDMA1Channel3,
    RuvoHalInterruptIdGPDMA1Channel4,
    RuvoHalInterruptIdGPDMA1Channel5,
    RuvoHalInterruptIdGPDMA1Channel6,
    RuvoHalInterruptIdGPDMA1Channel7,
    RuvoHalInterruptIdGPDMA1Channel8,
    RuvoHalInterruptIdGPDMA1Channel9,
    RuvoHalInterruptIdGPDMA1Channel10,
    RuvoHalInterruptIdGPDMA1Channel11,
    RuvoHalInterruptIdGPDMA1Channel12,
    RuvoHalInterruptIdGPDMA1Channel13,
    RuvoHalInterruptIdGPDMA1Channel14,
    RuvoHalInterruptIdGPDMA1Channel15,
    RuvoHalInterruptIdLPDMA1Channel0,
    RuvoHalInterruptIdLPDMA1Channel1,
    RuvoHalInterruptIdLPDMA1Channel2,
    RuvoHalInterruptIdLPDMA1Channel3,
    RuvoHalInterruptIdDMA2D,
    RuvoHalInterruptIdGPU2D,
    RuvoHalInterruptIdGPU2DError,
    RuvoHalInterruptIdUsart1,
    RuvoHalInterruptIdUsart2,
    RuvoHalInterruptIdUsart3,
    RuvoHalInterruptIdUsart6,
    RuvoHalInterruptIdUart4,
    RuvoHalInterruptIdUart5,
    RuvoHalInterruptIdRcc,
    RuvoHalInterruptIdLPUART1,
    RuvoHalInterruptIdLPTIM1,
    RuvoHalInterruptIdLPTIM2,
    RuvoHalInterruptIdLPTIM3,
    RuvoHalInterruptIdLPTIM4,
    RuvoHalInterruptIdUCPD1,
    RuvoHalInterruptIdUSBHS,
    RuvoHalInterruptIdMax, /* 38 */
} RuvoHalInterruptId;

/* Controller preemption priority = 10 - value (smaller is more urgent). */
typedef enum : int8_t {
    RuvoHalInterruptPriorityLowest = -3,
    RuvoHalInterruptPriorityLower = -2,
    RuvoHalInterruptPriorityLow = -1,
    RuvoHalInterruptPriorityNormal = 0,
    RuvoHalInterruptPriorityHigh = 1,
    RuvoHalInterruptPriorityHigher = 2,
    RuvoHalInterruptPriorityHighest = 3,
    RuvoHalInterruptPriorityKamiSama = 6,
} RuvoHalInterruptPriority;

typedef void (*RuvoHalInterruptISR)(void* context);

typedef struct {
    RuvoHalInterruptISR isr;
    void* context;
} RuvoHalInterruptISRPair;

/* Interrupt number of every slot (-1: not on this chip). */
extern const int16_t ruvo_hal_interrupt_irqn[RuvoHalInterruptIdMax];

/* Tamper, PendSV and FPU priorities, fault handlers on; logs "Init OK". */
void ruvo_hal_interrupt_init(void);
/* Installs (isr not null, slot empty) or removes (isr null) a slot's handler. */
void ruvo_hal_interrupt_set_isr_ex(
    RuvoHalInterruptId index, RuvoHalInterruptPriority priority, RuvoHalInterruptISR isr, void* ctx
);
/* Priority Normal while the kernel runs, KamiSama before. */
void ruvo_hal_interrupt_set_isr(RuvoHalInterruptId index, RuvoHalInterruptISR isr, void* ctx);
/* Name of an exception number, or null. */
const char* ruvo_hal_interrupt_get_name(uint8_t exception);
/* Exception number being handled (0 in thread mode): the crash report's origin. */
uint8_t ruvo_hal_interrupt_get_current_exception(void);
uint32_t ruvo_hal_interrupt_get_time_in_isr_total(void);

#ifdef __cplusplus
}
#endif
