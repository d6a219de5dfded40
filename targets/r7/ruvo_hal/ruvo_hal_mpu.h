#pragma once

/* The memory protection unit's two guards: the null region and the running task's stack. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    RuvoHalMpuRegionNULL = 0,
    RuvoHalMpuRegionStack = 1,
} RuvoHalMpuRegion;

/* MPU on with the null guard; logs "Init OK" under "MPU". */
void ruvo_hal_mpu_init(void);
void ruvo_hal_mpu_enable(void);
void ruvo_hal_mpu_disable(void);
/* Address and size must be multiples of 32. */
void ruvo_hal_mpu_protect_no_access(RuvoHalMpuRegion region, uint32_t address, uint32_t size);
void ruvo_hal_mpu_protect_read_only(RuvoHalMpuRegion region, uint32_t address, uint32_t size);
/* Moves the stack guard to the stack whose lowest word is `stack`. */
void ruvo_hal_mpu_set_stack_protection(uint32_t* stack);

#ifdef __cplusplus
}
#endif
