#pragma once

/* The Cortex-M33 core peripherals of the simulated chip (system control block, interrupt
 * controller, SysTick, cycle counter, debug control, MPU) and the core intrinsics the hardware
 * layer uses, in the shape the hardware layer writes against. */

#include <stdint.h>

#include "sim_reg.h"

#define __NVIC_PRIO_BITS 4U
#define __IO
#define __I
#define __O

typedef int32_t IRQn_Type_base;

/* ---- System control block ---- */
typedef struct {
    SimReg CPUID;
    SimReg ICSR;
    SimReg VTOR;
    SimReg AIRCR;
    SimReg SCR;
    SimReg CCR;
    SimReg SHPR[3]; /* priorities of exceptions 4 to 15, one byte each */
    SimReg SHCSR;
    SimReg CFSR;
    SimReg HFSR;
    SimReg DFSR;
    SimReg MMFAR;
    SimReg BFAR;
    SimReg AFSR;
    SimReg CPACR;
} SCB_Type;

#define SCB_ICSR_VECTACTIVE_Msk   0x1FFU
#define SCB_ICSR_PENDSTCLR_Msk    (1U << 25)
#define SCB_ICSR_PENDSTSET_Msk    (1U << 26)
#define SCB_ICSR_PENDSVCLR_Msk    (1U << 27)
#define SCB_ICSR_PENDSVSET_Msk    (1U << 28)
#define SCB_AIRCR_VECTKEY_Pos     16U
#define SCB_AIRCR_VECTKEY_Msk     (0xFFFFU << SCB_AIRCR_VECTKEY_Pos)
#define SCB_AIRCR_PRIGROUP_Pos    8U
#define SCB_AIRCR_PRIGROUP_Msk    (7U << SCB_AIRCR_PRIGROUP_Pos)
#define SCB_AIRCR_SYSRESETREQ_Msk (1U << 2)
#define SCB_SHCSR_MEMFAULTENA_Msk (1U << 16)
#define SCB_SHCSR_BUSFAULTENA_Msk (1U << 17)
#define SCB_SHCSR_USGFAULTENA_Msk (1U << 18)
/* Memory-management fault status (CFSR bits 0 to 7) */
#define SCB_CFSR_IACCVIOL_Msk  (1U << 0)
#define SCB_CFSR_DACCVIOL_Msk  (1U << 1)
#define SCB_CFSR_MUNSTKERR_Msk (1U << 3)
#define SCB_CFSR_MSTKERR_Msk   (1U << 4)
#define SCB_CFSR_MLSPERR_Msk   (1U << 5)
#define SCB_CFSR_MMARVALID_Msk (1U << 7)
/* Bus fault status (bits 8 to 15) */
#define SCB_CFSR_IBUSERR_Msk     (1U << 8)
#define SCB_CFSR_PRECISERR_Msk   (1U << 9)
#define SCB_CFSR_IMPRECISERR_Msk (1U << 10)
#define SCB_CFSR_UNSTKERR_Msk    (1U << 11)
#define SCB_CFSR_STKERR_Msk      (1U << 12)
#define SCB_CFSR_LSPERR_Msk      (1U << 13)
#define SCB_CFSR_BFARVALID_Msk   (1U << 15)
/* Usage fault status (bits 16 to 31) */
#define SCB_CFSR_UNDEFINSTR_Msk (1U << 16)
#define SCB_CFSR_INVSTATE_Msk   (1U << 17)
#define SCB_CFSR_INVPC_Msk      (1U << 18)
#define SCB_CFSR_NOCP_Msk       (1U << 19)
#define SCB_CFSR_STKOF_Msk      (1U << 20)
#define SCB_CFSR_UNALIGNED_Msk  (1U << 24)
#define SCB_CFSR_DIVBYZERO_Msk  (1U << 25)

/* ---- Interrupt controller ---- */
typedef struct {
    SimReg ISER[5];
    SimReg ICER[5];
    SimReg ISPR[5];
    SimReg ICPR[5];
    SimReg IABR[5];
    SimReg IPR[40]; /* four 8-bit priority fields per word */
} NVIC_Type;

/* ---- SysTick ---- */
typedef struct {
    SimReg CTRL;
    SimReg LOAD;
    SimReg VAL;
    SimReg CALIB;
} SysTick_Type;

#define SysTick_CTRL_ENABLE_Msk    (1U << 0)
#define SysTick_CTRL_TICKINT_Msk   (1U << 1)
#define SysTick_CTRL_CLKSOURCE_Msk (1U << 2)
#define SysTick_CTRL_COUNTFLAG_Msk (1U << 16)
#define SysTick_LOAD_RELOAD_Msk    0xFFFFFFU

/* ---- Data watchpoint and trace: the cycle counter ---- */
typedef struct {
    SimReg CTRL;
    SimReg CYCCNT;
} DWT_Type;

#define DWT_CTRL_CYCCNTENA_Msk (1U << 0)

/* ---- Debug exception and monitor control ---- */
typedef struct {
    SimReg DHCSR;
    SimReg DCRSR;
    SimReg DCRDR;
    SimReg DEMCR;
} CoreDebug_Type;

#define CoreDebug_DEMCR_MON_EN_Msk (1U << 16)
#define CoreDebug_DEMCR_TRCENA_Msk (1U << 24)

/* ---- Memory protection unit (ARMv8-M) ---- */
typedef struct {
    SimReg TYPE;
    SimReg CTRL;
    SimReg RNR;
    SimReg RBAR;
    SimReg RLAR;
    SimReg MAIR0;
    SimReg MAIR1;
} MPU_Type;

#define MPU_CTRL_ENABLE_Msk     (1U << 0)
#define MPU_CTRL_HFNMIENA_Msk   (1U << 1)
#define MPU_CTRL_PRIVDEFENA_Msk (1U << 2)
#define MPU_RBAR_BASE_Msk       0xFFFFFFE0U
#define MPU_RBAR_SH_Pos         3U
#define MPU_RBAR_AP_Pos         1U
#define MPU_RBAR_AP_Msk         (3U << MPU_RBAR_AP_Pos)
#define MPU_RBAR_XN_Msk         (1U << 0)
#define MPU_RLAR_LIMIT_Msk      0xFFFFFFE0U
#define MPU_RLAR_AttrIndx_Pos   1U
#define MPU_RLAR_AttrIndx_Msk   (7U << MPU_RLAR_AttrIndx_Pos)
#define MPU_RLAR_EN_Msk         (1U << 0)
#define MPU_REGION_COUNT        8U

extern SCB_Type sim_scb;
extern NVIC_Type sim_nvic;
extern SysTick_Type sim_systick;
extern DWT_Type sim_dwt;
extern CoreDebug_Type sim_core_debug;
extern MPU_Type sim_mpu;

#define SCB       (&sim_scb)
#define NVIC      (&sim_nvic)
#define SysTick   (&sim_systick)
#define DWT       (&sim_dwt)
#define CoreDebug (&sim_core_debug)
#define MPU       (&sim_mpu)

#ifdef __cplusplus
extern "C" {
#endif

/* Interrupt masks: PRIMASK and BASEPRI of the calling context (the kernel lock on the host). */
void __disable_irq(void);
void __enable_irq(void);
uint32_t __get_PRIMASK(void);
void __set_PRIMASK(uint32_t mask);
uint32_t __get_BASEPRI(void);
void __set_BASEPRI(uint32_t value);
void __set_CONTROL(uint32_t value);
void __set_MSP(uint32_t value);
/* Exception number being handled by the calling context (0 in thread mode). */
uint32_t __get_IPSR(void);

/* Barriers are full fences on the host. ThreadSanitizer does not model fences, so there each
 * barrier is a sequentially consistent update of one shared word: every barrier then orders
 * with every other, which is stronger than the chip and keeps the race reports true. */
#if defined(__SANITIZE_THREAD__)
extern unsigned sim_barrier_word;
static inline void sim_barrier(void) {
    __atomic_fetch_add(&sim_barrier_word, 0u, __ATOMIC_SEQ_CST);
}
#else
static inline void sim_barrier(void) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
#endif
static inline void __DSB(void) {
    sim_barrier();
}
static inline void __ISB(void) {
    sim_barrier();
}
static inline void __DMB(void) {
    sim_barrier();
}
static inline void __NOP(void) {
    __asm__ volatile("nop");
}
/* Wait for interrupt: the host yields a little instead. */
void __WFI(void);
/* Loads the stack pointer from the image's first word and branches to its second: on the host,
 * the simulator takes over the image (see sim_chip.h). */
[[noreturn]] void sim_cortex_start_image(uint32_t vector_table);

void NVIC_EnableIRQ(int32_t irqn);
void NVIC_DisableIRQ(int32_t irqn);
uint32_t NVIC_GetEnableIRQ(int32_t irqn);
void NVIC_SetPendingIRQ(int32_t irqn);
void NVIC_ClearPendingIRQ(int32_t irqn);
uint32_t NVIC_GetPendingIRQ(int32_t irqn);
uint32_t NVIC_GetActive(int32_t irqn);
/* Negative numbers are the system exceptions (-1 SysTick ... -12 MemoryManagement). */
void NVIC_SetPriority(int32_t irqn, uint32_t priority);
uint32_t NVIC_GetPriority(int32_t irqn);
void NVIC_SetPriorityGrouping(uint32_t group);
uint32_t NVIC_GetPriorityGrouping(void);
uint32_t NVIC_EncodePriority(uint32_t group, uint32_t preempt, uint32_t sub);
[[noreturn]] void NVIC_SystemReset(void);

#ifdef __cplusplus
}
#endif
