#pragma once

/* Host side of the simulated chip: what other models, the simulator and tests use to drive and
 * observe it. The firmware never includes this. */

#include <stddef.h>
#include <stdint.h>

#include "sim_usart.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Interrupt controller ---- */
/* A level source (peripheral flag AND its enable): pending while high, again after the handler
 * when still high, as on the chip. */
void sim_nvic_set_line(int32_t irqn, bool level);
/* One event: sets the interrupt pending. */
void sim_nvic_pulse(int32_t irqn);
/* System exceptions by exception number (2 NMI, 14 PendSV, 15 SysTick). */
void sim_nvic_pend_exception(uint32_t exception);
/* Waits (bounded, real time) until no enabled interrupt is pending or running. */
bool sim_nvic_wait_idle(uint32_t max_real_ms);
/* Interrupts dispatched so far (exception number 16 upward, or a system exception). */
uint64_t sim_nvic_dispatch_count(uint32_t exception);
/* Tests: a held interrupt stays pending but is not dispatched until released, as if a higher
 * priority held it off; its peripheral's flags pile up meanwhile. */
void sim_nvic_hold(int32_t irqn, bool hold);

/* ---- Clocks ---- */
typedef enum {
    SimRccPartHse = 0,
    SimRccPartLse,
    SimRccPartHsi,
    SimRccPartMsik,
    SimRccPartPll1,
    SimRccPartClockSwitch,
    SimRccPartVoltageScaling,
    SimRccPartFlashLatency,
} SimRccPart;
/* The part never becomes ready; a wait on it ends in a crash report after the bound. */
void sim_rcc_fail(SimRccPart part);
/* Fine-clock time a wait on a part may last before the report (default 2000 ms). */
void sim_rcc_set_ready_bound_ms(uint32_t ms);
/* Processor clock (HCLK) as the clock tree is configured now. */
uint32_t sim_rcc_core_clock_hz(void);
/* Clock-security events: HSE failure raises the NMI; LSE failure raises the tamper interrupt. */
void sim_rcc_inject_hse_css(void);
void sim_rcc_inject_lse_css(bool lse_still_running);
/* Used by the other models: the part waited on, the time its wait started, crash when too long. */
void sim_ready_wait_check(const char* what, uint64_t* since_ns);

/* ---- SysTick ---- */
/* One kernel tick: raises the SysTick exception when its interrupt is on. */
void sim_systick_kernel_tick(void);

/* ---- Pins ---- */
typedef enum {
    SimLineLow = 0,
    SimLineHigh = 1,
    SimLineFloating = 2,
} SimLine;
/* Port index: A = 0 to J = 9; pin 0 to 15. */
/* External driver of a pin: 0 low, 1 high, -1 released. */
void sim_gpio_drive(uint32_t port, uint32_t pin, int level);
/* Level a peripheral drives on a pin in alternate-function mode (default high). */
void sim_gpio_set_peripheral_level(uint32_t port, uint32_t pin, int level);
/* The wire: what a chip on the board sees. */
SimLine sim_gpio_line(uint32_t port, uint32_t pin);
/* What the processor itself drives: 0, 1, or -1 when it does not drive the pin. */
int sim_gpio_mcu_drive(uint32_t port, uint32_t pin);
/* Human-readable mode of a pin: "input", "output", "open-drain", "alternate", "analog". */
const char* sim_gpio_mode_name(uint32_t port, uint32_t pin);
/* Whether a pin is in alternate function `function` with an open-drain output (a bus's wiring). */
bool sim_gpio_alternate_open_drain(uint32_t port, uint32_t pin, uint32_t function);
/* Called after every change of a pin's wire or processor drive, outside the model's lock. */
typedef void (*SimGpioListener
)(uint32_t port, uint32_t pin, SimLine line, int mcu_drive, uint64_t time_ns, void* context);
void sim_gpio_add_listener(SimGpioListener listener, void* context);
void sim_gpio_remove_listener(SimGpioListener listener, void* context);

/* ---- EXTI (used by the pin model) ---- */
void sim_exti_input_edge(uint32_t port, uint32_t pin, bool rising);

/* ---- GPDMA1 ---- */
/* A peripheral's request line (REQSEL number): channels serving it move data while it is high. */
void sim_gpdma_set_request(uint32_t request, bool active);
/* While held the engine starts no turn (as a host thread that is not scheduled); a turn under
 * way ends first. For tests of the models the engine feeds. */
void sim_gpdma_hold(bool held);
/* Waits (bounded, real time) until no channel can make progress. */
bool sim_gpdma_wait_idle(uint32_t max_real_ms);
/* Whether an enabled channel serving request `request` has items left to move. */
bool sim_gpdma_request_has_work(uint32_t request);

/* ---- MPU ---- */
/* Region registers as stored (base and limit words of region `region`). */
void sim_mpu_get_region(uint32_t region, uint32_t* rbar, uint32_t* rlar);
bool sim_mpu_enabled(void);

/* ---- Reset and images ---- */
/* Restarts the firmware: re-executes the process with the same arguments (so the same data
 * folder). The count of resets so far reaches the new process. */
[[noreturn]] void sim_system_reset(void);
unsigned sim_reset_count(void);
/* Runs before the re-exec (the simulator stops its control socket there). */
void sim_reset_set_prepare(void (*prepare)(void));
/* Tests: replaces the re-exec. The handler must not return. */
void sim_reset_set_handler(void (*handler)(void));

/* Exit statuses of the process when the firmware starts another image. */
#define SIM_EXIT_JUMP_DFU   80
#define SIM_EXIT_JUMP_FLASH 81
#define SIM_EXIT_JUMP_SRAM  82
/* A jump to the RAM image: the simulator records it (default: into the file named by
 * ZOLT_SIM_IMAGE_RECORD, the image up to its last non-zero byte) and ends with
 * SIM_EXIT_JUMP_SRAM. The handler must not return. */
typedef void (*SimImageHandler)(uint32_t vector_table, const uint8_t* image, size_t size);
void sim_set_image_handler(SimImageHandler handler);

#ifdef __cplusplus
}
#endif
