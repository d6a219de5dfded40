#pragma once

/* Processor-level services: cycle-counter delays and timeouts, system reset, jumps into other
 * images and the debug-in-low-power switch. */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A cycle-counter timeout, good for at most 2^32 cycles (about 26.8 s at 160 MHz). */
typedef struct {
    uint32_t start; /* cycle counter when the timeout was made */
    uint32_t value; /* the timeout in cycles */
} RuvoHalCortexTimer;

typedef enum : uint8_t {
    RuvoHalCortexJumpDFU = 0,   /* the chip's system bootloader */
    RuvoHalCortexJumpSRAM = 1,  /* an image at the start of RAM */
    RuvoHalCortexJumpFlash = 2, /* an image at the start of flash */
} RuvoHalCortexJumpType;

/* Cycle counter, flash prefetch, instruction cache. */
void ruvo_hal_cortex_init_early(void);
void ruvo_hal_cortex_delay_us(uint32_t microseconds);
uint32_t ruvo_hal_cortex_instructions_per_microsecond(void);
RuvoHalCortexTimer ruvo_hal_cortex_timer_get(uint32_t timeout_us);
bool ruvo_hal_cortex_timer_is_expired(RuvoHalCortexTimer cortex_timer);
[[noreturn]] void ruvo_hal_cortex_system_reset(void);
[[noreturn]] void ruvo_hal_cortex_jump(RuvoHalCortexJumpType jump_type);

/* Debug access kept, or not kept, in Stop and Standby. */
void ruvo_hal_debug_enable(void);
void ruvo_hal_debug_disable(void);

#ifdef __cplusplus
}
#endif
