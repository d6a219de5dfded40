/*
 * Gives the kernel headers their task entry type, millisecond-to-tick conversion and shared result
 * codes.
 */
#pragma once

typedef void (*TaskFunction_t)(void*);

/* Multiplies in 32 bits before dividing, so fractions are dropped: at 100 Hz, 15 ms gives 1500 /
   1000 = 1 tick. */
#define pdMS_TO_TICKS(xTimeInMs)                                                                   \
    ((TickType_t)(((TickType_t)(xTimeInMs) * (TickType_t)configTICK_RATE_HZ) / (TickType_t)1000U))

#define pdFALSE ((BaseType_t)0)
#define pdTRUE  ((BaseType_t)1)
#define pdFAIL  (pdFALSE)
#define pdPASS  (pdTRUE)

#define errQUEUE_EMPTY                        ((BaseType_t)0)
#define errQUEUE_FULL                         ((BaseType_t)0)
#define errCOULD_NOT_ALLOCATE_REQUIRED_MEMORY (-1)
#define errQUEUE_BLOCKED                      (-4)
#define errQUEUE_YIELD                        (-5)
